// Packet decoder: turns the first bytes of a logged packet (network-layer
// header on) into a Packet. It never fails: short or odd headers only end the
// walk early, leaving the fields it did not reach at zero. Pure functions over
// read-only tables; safe from any thread, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nflog/packet.h"

namespace evr::nflog {

// Decodes an IPv4 packet (and what it carries). UID and GID stay 0.
Packet ParseIPv4(std::span<const uint8_t> payload);
// Decodes an IPv6 packet with its extension headers. UID and GID stay 0.
Packet ParseIPv6(std::span<const uint8_t> payload);

}  // namespace evr::nflog
