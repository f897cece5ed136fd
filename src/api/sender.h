// The API client's interfaces. Submitters hold a Sender (Send alone); start-up
// holds the Client. Send is safe from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace evr::api {

using Method = std::string;

inline constexpr char kMethodEventRelayLog[] = "EVENTRELAY_LOG";
inline constexpr char kMethodServerStats[] = "SERVER_STATS";
inline constexpr char kMethodCgroupAccountingStats[] = "CGROUP_ACCOUNTING_STATS";

// What a submitter that may send one payload more than once (again after a
// failure, or from the next process after a crash) tells the client about
// it, so that the payload is delivered once.
struct Delivery {
  // Names the payload in every attempt and every process ("" for none): the
  // message ID for a receiver that drops what it has seen.
  std::string id;
  // Where an earlier attempt began to append this payload to a spool queue
  // file (path and offset), "" when none did: the spool client looks there
  // first and does not append a payload that is already whole in the file.
  std::string appended_path;
  uint64_t appended_offset = 0;
  // Called by the spool client on its writing thread just before it appends
  // the payload at offset of the queue file path. The submitter notes it
  // where the next process finds it.
  std::function<void(const std::string& path, uint64_t offset)> on_append;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // payload_json is the payload already encoded as JSON (core/json.h, HTML-safe);
  // "null" for an absent payload. Success means delivered: written to the
  // spool, answered by the service, or stored in the fleet outbox.
  virtual Error Send(const Method& method, std::string_view payload_json) = 0;
  // The same for a payload the caller keeps until this succeeds (see
  // Delivery). Clients that can do nothing with it send as above.
  virtual Error Send(const Method& method, std::string_view payload_json, const Delivery& delivery) {
    (void)delivery;
    return Send(method, payload_json);
  }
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
