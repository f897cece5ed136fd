// Request: one blocked web request reported by the request filter, queued by
// value to the rule processors; RequestConsumers: IP-list name -> queue.
// The tables are filled before any producer runs and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "core/consumers.h"
#include "core/ipaddr.h"

namespace evr::reqwarden {

using IPList = std::string;

// A time as stated by the sender, with the zone offset it was written in.
struct ZonedTime {
  SysTime time;                // the instant
  int32_t offset_seconds = 0;  // east of UTC
};

struct Request {
  IPAddr IP;  // empty when the address text did not parse
  IPList List;
  ZonedTime Time;
};

using RequestQueue = Chan<Request>;

using RequestConsumers = ConsumerTable<RequestQueue>;

}  // namespace evr::reqwarden
