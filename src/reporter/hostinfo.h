// Host facts for error reports: the host name and the first non-loopback
// IPv4 address, and the before-send hook that tags every event with them.
// Asked afresh for every event (nothing cached); safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/ipaddr.h"
#include "reporter/reporter.h"

namespace evr::reporter {

struct HostInfo {
  std::string hostname;
  std::string ip;  // dotted IPv4 text; empty when none was found
  Error err;
};

// One entry of the host's interface address list.
struct InterfaceAddr {
  bool is_ip = false;  // an IP network address (not a link-layer one)
  IPAddr addr;
};

// The host name from the system and the first non-loopback IPv4 address
// (IPv4-mapped IPv6 counts) of the interface list, in list order.
// Errors: "failed to get hostname: <cause>", "failed to get interface
// addresses: <cause>", "no non-loopback IPv4 address found" (host name set).
HostInfo getHostInfo();
// The selection step of getHostInfo over a given list.
HostInfo PickHostInfo(std::string hostname, const std::vector<InterfaceAddr>& addrs);
bool IsLoopback(const IPAddr& a);

// The hook run on every event before it is sent: on success sets the tags
// "hostname" and "ip" and replaces the user by {id: "<host>@<ip>"}; on an
// error leaves the event unchanged. Always lets the event go.
bool TagHost(Event& ev);
// Same with the host facts given (for tests and callers that already have them).
bool TagHostWith(Event& ev, const HostInfo& info);

}  // namespace evr::reporter
