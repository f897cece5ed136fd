/*
 * Works out which host a report comes from and writes it into the event. The interface list is
 * first reduced to plain entries, then a step without system calls picks the address, so it can
 * run on made-up lists. Failures travel in the err field, which tagging checks before touching the
 * event.
 */
#include "reporter/hostinfo.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace evr::reporter {

bool IsLoopback(const IPAddr& a) {
  if (a.Is4()) return a.V4()[0] == 127;
  if (a.len != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (a.b[i] != 0) return false;
  }
  return a.b[15] == 1;
}

HostInfo PickHostInfo(std::string hostname, const std::vector<InterfaceAddr>& addrs) {
  HostInfo info;
  info.hostname = std::move(hostname);
  for (const auto& a : addrs) {
    if (!a.is_ip || a.addr.Empty() || IsLoopback(a.addr) || !a.addr.Is4()) continue;
    info.ip = a.addr.ToString();
    return info;
  }
  info.err = Error::New("no non-loopback IPv4 address found");
  return info;
}

HostInfo getHostInfo() {
  HostInfo info;
  char name[HOST_NAME_MAX + 1] = {};
  // The size passed leaves out the last byte of the zeroed buffer, so the name stays terminated
  // even when the call cuts it short.
  if (gethostname(name, sizeof name - 1) != 0) {
    info.err = Error::Wrap("failed to get hostname", Error::Errno("gethostname", errno));
    return info;
  }
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    info.hostname = name;
    info.err = Error::Wrap("failed to get interface addresses", Error::Errno("getifaddrs", errno));
    return info;
  }
  std::vector<InterfaceAddr> addrs;
  for (struct ifaddrs* p = list; p; p = p->ifa_next) {
    InterfaceAddr a;
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET) {
      a.is_ip = true;
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      a.addr = IPAddr::FromV4(reinterpret_cast<const uint8_t*>(&sin->sin_addr));
    } else if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET6) {
      a.is_ip = true;
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      a.addr = IPAddr::FromV6(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr));
    }
    // Entries without an IP address, or with a null ifa_addr, keep is_ip false and are passed over
    // in the selection.
    addrs.push_back(a);
  }
  freeifaddrs(list);
  return PickHostInfo(name, addrs);
}

bool TagHostWith(Event& ev, const HostInfo& info) {
  if (info.err) return true;
  ev.tags["hostname"] = info.hostname;
  ev.tags["ip"] = info.ip;
  ev.user = User{};
  ev.user.id = info.hostname + "@" + info.ip;
  return true;
}

bool TagHost(Event& ev) { return TagHostWith(ev, getHostInfo()); }

}  // namespace evr::reporter
