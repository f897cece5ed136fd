// Routing of logged packets: PacketCallback decodes each packet and counts it
// into the table of the rule named by its log prefix (through the rule's
// PacketSink). The callback runs on the listener's receiving thread, one
// packet at a time, and ends each kernel batch with OnBatchEnd; it allocates
// nothing and logs nothing for a packet that reaches a rule. What it drops is
// counted; a prefix that names no rule is also logged, once per prefix (the
// first kMaxUnknownPrefixesLogged of them). It waits only for a rule's lock,
// which the rule's readers hold for the length of one incident request. The
// consumer tables must be filled before it is built and stay unchanged while
// it runs.
// Counters are atomics: any thread may read them while packets flow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nflog/packet.h"

namespace evr::nflog {

// One logged packet as the listener hands it over. The views point into the
// receive buffer and are valid only during the callback.
struct Attribute {
  std::string_view Prefix;           // empty when the message carries none
  std::span<const uint8_t> Payload;  // from the network-layer header on
  uint32_t UID = 0;                  // 0 when absent
  uint32_t GID = 0;                  // 0 when absent
};

// What the listener calls: OnPacket for every logged packet of one receive,
// then OnBatchEnd (when set) once after the last of them. Any callable that
// takes an Attribute converts to a Callback without a batch end.
struct Callback {
  std::function<void(const Attribute&)> OnPacket;
  std::function<void()> OnBatchEnd;

  Callback() = default;
  template <class F>
    requires std::is_invocable_v<F&, const Attribute&>
  Callback(F f) : OnPacket(std::move(f)) {}  // NOLINT: implicit on purpose
  Callback(std::function<void(const Attribute&)> onPacket, std::function<void()> onBatchEnd)
      : OnPacket(std::move(onPacket)), OnBatchEnd(std::move(onBatchEnd)) {}
};

// What happened to the packets of one rule. Updated once per kernel batch.
struct RuleCounters {
  std::atomic<uint64_t> Counted{0};   // counted into the rule's table or aggregate
  std::atomic<uint64_t> Loopback{0};  // incoming packets from a loopback source, dropped
};

// Read-only view of the counters for monitoring; written by the receiving
// thread (routing) and the listener (kernel overruns).
class Counters {
 public:
  // Logged packets the kernel dropped because the socket's receive buffer
  // was full (found by the gaps in their sequence numbers), lost before they
  // reached any rule. The socket's receive buffer is the only queue
  // between the kernel and the rule tables, so this is where a flood the
  // daemon cannot keep up with shows.
  std::atomic<uint64_t> Overruns{0};
  // Times the listener took over a socket an earlier process had kept, still
  // bound to the group (a start after a restart, a reload or a crash).
  std::atomic<uint64_t> Resumed{0};
  // Packets whose prefix names no configured rule.
  std::atomic<uint64_t> Unrouted{0};
  // Packets with an IP version other than 4 or 6.
  std::atomic<uint64_t> BadVersion{0};
  // Messages that came without the packet's bytes (a logging rule with a
  // copy length of 0), whatever their prefix.
  std::atomic<uint64_t> NoPayload{0};

  // The counters of a rule (created on first use, never removed, so the
  // reference stays valid for the life of this object). Takes a lock: call at
  // set-up, not per packet.
  RuleCounters& Rule(bool outgoing, std::string_view name);

  struct RuleSnapshot {
    std::string name;
    bool outgoing = false;
    uint64_t counted = 0, loopback = 0;
  };
  std::vector<RuleSnapshot> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<bool, std::string>, std::unique_ptr<RuleCounters>> rules_;  // guarded by mu_
};

// The process-wide counters that RunFirewallLogTask feeds; they outlive task
// restarts.
Counters& ProcessCounters();

// How many prefixes that name no rule the callback remembers (and logs);
// further ones are only counted.
inline constexpr size_t kMaxUnknownPrefixesLogged = 64;

// Builds the routing callback over the collector's tables. counters may be
// null. The sinks are held (shared) by the callback.
Callback PacketCallback(const PacketConsumers& packets, const PacketConsumers& outgoing,
                        Counters* counters = nullptr);

}  // namespace evr::nflog
