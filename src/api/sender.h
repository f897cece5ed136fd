// The API client's interfaces. Submitters hold a Sender (Send alone); start-up
// holds the Client. Send is safe from several threads at once.
#pragma once

#include <chrono>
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
  using Deadline = std::chrono::steady_clock::time_point;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  // The process is stopping: sends in progress end now (their data is not
  // delivered) and later ones end by deadline. Nothing to do where delivery
  // cannot hang (the local spool).
  virtual void Stopping(Deadline deadline) { (void)deadline; }
  // The final submission's own attempt: sends from now on end by deadline,
  // each made once even where failures would hold sends back.
  virtual void FinalAttempt(Deadline deadline) { (void)deadline; }
};

}  // namespace evr::api
