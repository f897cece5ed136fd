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

// Calls fn for each packet message of the group, in order (one without a
// payload attribute with an empty Payload). Messages of other kinds or
// groups are passed over. A message or attribute whose length does not fit ends the walk with
// an error; the packets before it have been handed over.
Error ForEachLogged(std::span<const uint8_t> datagram, uint16_t group,
                    const std::function<void(const Attribute&)>& fn);

}  // namespace evr::nflog
