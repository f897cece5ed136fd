// The API client's interfaces. Submitters hold a Sender (Send alone); start-up
// holds the Client. Send is safe from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace evr::api {

using Method = std::string;

inline constexpr char kMethodEventRelayLog[] = "EVENTRELAY_LOG";
inline constexpr char kMethodServerStats[] = "SERVER_STATS";
inline constexpr char kMethodCgroupAccountingStats[] = "CGROUP_ACCOUNTING_STATS";

class Sender {
 public:
  virtual ~Sender() = default;
  // payload_json is the payload already encoded as JSON (core/json.h, HTML-safe);
  // "null" for an absent payload.
  virtual Error Send(const Method& method, std::string_view payload_json) = 0;
};

class Client : public Sender {
 public:
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

}  // namespace evr::api
