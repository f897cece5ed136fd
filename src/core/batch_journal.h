// BatchJournal: the datagram of logged packets the receiving thread is
// counting, kept in memory that outlives the process (the count store), with
// one bit per packet once it is counted. A process killed in the middle of a
// datagram leaves it there, and the next one counts the packets whose bit is
// not set: a datagram read from the socket is never lost with the process
// that read it. Used by the receiving thread alone (and by the rules it
// counts into, on that thread); installed by start-up before it starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace evr {

class BatchJournal {
 public:
  static constexpr uint32_t kNoIndex = UINT32_MAX;

  // buf holds cap bytes; len and bits (max_packets bits) live beside it.
  BatchJournal(uint8_t* buf, size_t cap, uint32_t* len, uint64_t* bits, size_t max_packets)
      : buf_(buf), cap_(cap), len_(len), bits_(bits), max_packets_(max_packets) {}

  uint8_t* Buffer() const { return buf_; }
  size_t Capacity() const { return cap_; }

  // A datagram of n bytes was received into Buffer(): it is being counted.
  void Begin(size_t n) {
    std::memset(bits_, 0, (max_packets_ + 63) / 64 * sizeof(uint64_t));
    next_ = 0;
    std::atomic_ref<uint32_t>(*len_).store(static_cast<uint32_t>(n), std::memory_order_release);
  }
  // The datagram an earlier process was counting (empty when none), to be
  // counted again packet by packet (Next and IsApplied skip what it had
  // counted already); End finishes it as any other.
  std::span<const uint8_t> Pending() {
    next_ = 0;
    return {buf_, std::atomic_ref<uint32_t>(*len_).load(std::memory_order_acquire)};
  }
  // The index of the next logged packet of the datagram, in walk order.
  uint32_t Next() { return next_++; }
  bool IsApplied(uint32_t i) const {
    return i < max_packets_ && (std::atomic_ref<uint64_t>(bits_[i / 64]).load(std::memory_order_relaxed) >> (i % 64) & 1);
  }
  // Packet i has been counted into its rule. The store comes after the
  // counting's own (the compiler keeps them in order).
  void Applied(uint32_t i) {
    if (i >= max_packets_) return;
    std::atomic_ref<uint64_t> w(bits_[i / 64]);
    w.store(w.load(std::memory_order_relaxed) | (uint64_t{1} << (i % 64)), std::memory_order_release);
  }
  // Every packet of the datagram is counted.
  void End() { std::atomic_ref<uint32_t>(*len_).store(0, std::memory_order_release); }

 private:
  uint8_t* buf_;
  size_t cap_;
  uint32_t* len_;
  uint64_t* bits_;
  size_t max_packets_;
  uint32_t next_ = 0;
};

// The journal the NFLOG receiving thread uses, or null (start-up installs it
// before the firewall-log task starts and removes it after it ended).
BatchJournal* ProcessBatchJournal();
void SetProcessBatchJournal(BatchJournal* j);

}  // namespace evr
