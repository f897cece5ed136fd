// The messages of one NFLOG datagram: ForEachLogged walks the netlink
// messages the kernel batched into one receive and hands every logged packet
// of the group to the callback as an Attribute (views into the datagram).
// The datagram is outside input: every length is checked before it is read.
// Pure function, no allocation; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"
#include "nflog/callback.h"

namespace evr::nflog {

// The kernel numbers the logged packets of a group one by one when asked to
// (the sequence flag): a number that is skipped is a packet that was logged
// but never delivered, because the socket's receive buffer was full when its
// batch came. SeqGaps follows the numbers across datagrams.
struct SeqGaps {
  uint32_t next = 0;   // the number the next packet should carry
  bool known = false;  // next is meaningful (else the next number sets it)
  uint64_t lost = 0;   // numbers skipped so far
};

// Calls fn for each packet message of the group, in order (one without a
// payload attribute with an empty Payload). Messages of other kinds or
// groups are passed over. A message or attribute whose length does not fit
// ends the walk with an error; the packets before it have been handed over.
// With gaps, the sequence numbers of the group's packet messages are followed
// (messages without one are passed over; a number far behind the expected
// one means the numbering started again and is taken as the new start).
Error ForEachLogged(std::span<const uint8_t> datagram, uint16_t group,
                    const std::function<void(const Attribute&)>& fn, SeqGaps* gaps = nullptr);

// The group of the first packet message of a datagram, or -1 when it holds
// none (or its first message is cut short).
int FirstLoggedGroup(std::span<const uint8_t> datagram);

}  // namespace evr::nflog
