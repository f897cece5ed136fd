// Packet decoder and routing on arbitrary bytes. Byte 0 picks the log prefix
// and the owner ids; the rest is the logged payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "nflog/callback.h"
#include "nflog/decode.h"
#include "nflog/sink_testutil.h"

namespace {

using namespace evr::nflog;

// The rules that hold for any bytes, where n is the payload length and min_header the fixed header
// size. The source is empty exactly when the payload is shorter than that header: 19 bytes must
// fail as IPv4, 20 must not.
void check(const Packet& p, size_t n, size_t min_header) {
  if (p.Source.Empty() != (n < min_header)) __builtin_trap();
  if (!p.Source.Empty() && p.Source.len != 16) __builtin_trap();
  if (p.Source.Empty() && (p.Protocol || p.DestPort || p.Flags.v)) __builtin_trap();
  if (p.Flags.v > 0x1ff) __builtin_trap();
  if (p.Flags.v && p.Protocol != 6) __builtin_trap();
  if (p.DestPort && p.Protocol != 6 && p.Protocol != 17) __builtin_trap();
  // The owner ids travel beside the payload in the attribute, so a decoder that sees only the
  // payload must leave them zero.
  if (p.UID || p.GID) __builtin_trap();
}

struct Routes {
  PacketConsumers in, out;
  std::shared_ptr<RecordingSink> ssh = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> outgoing = std::make_shared<RecordingSink>();
  Counters counters;
  Callback cb;
  Routes() {
    in["ssh"] = ssh;
    out["outgoing"] = outgoing;
    cb = PacketCallback(in, out, &counters);
  }
  // Has to follow each packet: after the batch end no sink may still be open or have seen its
  // calls in a wrong order.
  void endBatch() {
    cb.OnBatchEnd();
    if (ssh->Misused() || outgoing->Misused() || ssh->Open() || outgoing->Open()) __builtin_trap();
    (void)ssh->Take();
    (void)outgoing->Take();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and never freed, so the callback and its sinks carry over from one input to the
  // next.
  static Routes* routes = new Routes();
  if (size == 0) return 0;
  std::span<const uint8_t> payload(data + 1, size - 1);
  check(ParseIPv4(payload), payload.size(), 20);
  check(ParseIPv6(payload), payload.size(), 40);
  // Only the first two have a sink. The others are an empty prefix and near misses that extend a
  // known name.
  static const char* kPrefixes[] = {"ssh", "outgoing", "", "outgoing-x", "sshd"};
  Attribute a{kPrefixes[data[0] % 5], payload, data[0], static_cast<uint32_t>(data[0]) << 8};
  routes->cb.OnPacket(a);
  routes->endBatch();
  return 0;
}
