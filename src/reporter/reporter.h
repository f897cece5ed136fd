// Error reporting to a Sentry-kind service: the client that turns events and
// transactions into envelopes for its transport (transport.h), the
// process-wide current client, and the daemon's fault handler. A Client is
// safe for concurrent use from any thread. Creating one does no network I/O
// and starts no thread; the asynchronous sender thread starts with the first
// event that is queued. The parts: dsn.h (addresses, no I/O), event.h (the
// records and their encoding), ratelimit.h, transport.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/version.h"
#include "reporter/dsn.h"
#include "reporter/event.h"
#include "reporter/transport.h"

namespace evr::reporter {

struct ClientOptions {
  std::string dsn{};  // empty: the client sends nothing
  std::string release = kBuildVersion;
  std::string environment{};
  std::string server_name{};
  bool attach_stacktrace = false;  // message events carry the reporting thread's stack
  int max_breadcrumbs = 10;
  // Runs on every event just before it is sent; returning false drops it.
  std::function<bool(Event&)> before_send{};
  // Synchronous: each capture sends at once in the caller's thread.
  // Otherwise events go through a bounded queue to one sender thread.
  bool synchronous = false;
  Duration send_timeout = std::chrono::seconds(5);
  // PEM file of the authorities that sign the receiver's certificate; empty:
  // the system's. The receiver's certificate and name are always checked.
  std::string ca_file{};
  size_t queue_size = 100;  // asynchronous transport; a full queue drops
  bool enable_tracing = false;
  double traces_sample_rate = 0;  // kept when a uniform draw in [0,1) is below it
  Clock* clock = nullptr;         // nullptr: the system clock
};

class Client;

// A transaction (a timed operation); sent on Finish when tracing is on and it
// was sampled. Not safe for concurrent use; move it where it is finished.
class Transaction {
 public:
  Transaction() = default;
  bool Sampled() const { return client_ != nullptr && sampled_; }
  void SetTag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  // Value already encoded as JSON.
  void SetData(std::string key, std::string json) { data_.emplace_back(std::move(key), std::move(json)); }
  // status: "ok", "internal_error", ... Sends it once; later calls do nothing.
  void Finish(std::string status = "ok");

 private:
  friend class Client;
  std::shared_ptr<Client> client_;
  bool sampled_ = false;
  bool finished_ = false;
  std::string name_, op_, trace_id_, span_id_;
  SysTime start_{};
  std::map<std::string, std::string> tags_;
  JSONMembers data_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails on a malformed DSN; does no I/O.
  static Error New(ClientOptions opts, std::shared_ptr<Client>* out);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Scope tags merged into every event and transaction (event tags win).
  void SetTag(const std::string& key, const std::string& value);

  // Sends (or queues) the event; returns its id, or "" when nothing was sent
  // (no DSN, dropped by the hook, a rate limit or a full queue).
  std::string CaptureEvent(Event ev);
  std::string CaptureMessage(std::string message, std::string level = "error");
  // An exception event; frames oldest first.
  std::string CaptureException(std::string type, std::string value, std::vector<Frame> frames,
                               bool handled, Event base = {});

  Transaction StartTransaction(std::string name, std::string op);

  // Waits up to timeout until everything queued so far has been dealt with;
  // returns whether that happened in time. The client stays usable.
  bool Flush(Duration timeout);
  // Stops the sender thread; sends in progress are cut short. Later captures
  // send nothing.
  void Close();

  TransportStats Stats() const;
  const ClientOptions& options() const { return opts_; }
  bool HasDSN() const { return transport_ != nullptr; }

  // Exposed for tests: the envelope for an event as it would go on the wire.
  std::string EncodeEvent(Event& ev);

 private:
  friend class Transaction;
  explicit Client(ClientOptions opts);
  void FinishTransaction(Transaction& tx, const std::string& status);
  SysTime Now() const;
  std::map<std::string, std::string> WithScopeTags(std::map<std::string, std::string> tags) const;

  // Constant after construction.
  ClientOptions opts_;
  Origin origin_;
  std::unique_ptr<Transport> transport_;  // null without a DSN

  mutable Mutex mu_;
  std::map<std::string, std::string> tags_ EVR_GUARDED_BY(mu_);
  std::mt19937_64 rng_ EVR_GUARDED_BY(mu_){std::random_device{}()};
};

// --- process-wide state ---

// Creates a client from opts, makes it the current one and keeps the flush
// timeout. On a malformed DSN the error is returned and the current client
// stays as it was.
Error Init(ClientOptions opts, Duration flush_timeout);
// Makes client the current one (e.g. the file gateway's client).
void SetCurrent(std::shared_ptr<Client> client);
std::shared_ptr<Client> Current();
// The switch of fault capture and of the final flush; set at most once.
void Enable();
bool Enabled();
// When enabled: waits up to the flush timeout for the current client's
// pending reports and returns whether all went. Otherwise false at once.
bool Flush();

// The daemon's fault handler (evr::SetFaultHandler). When reporting is
// enabled, the fault (evr::Fault or another std::exception) is reported
// through the current client as an unhandled exception with its stack, the
// client is flushed, and the process ends with status 2 after writing
// "<fault text>\n<stack>" to standard error. When reporting is not enabled it
// returns at once and the fault goes on unchanged.
void CapturePanic(std::exception_ptr fault);

}  // namespace evr::reporter
