// Error reporting to a Sentry-kind service: DSN parsing, events and
// transactions as envelopes over HTTP(S), a synchronous or an asynchronous
// transport, the process-wide current client, and fault capture for task
// bodies. A Client is safe for concurrent use from any thread. Creating one
// does no network I/O and starts no thread; the asynchronous sender thread
// starts with the first event that is queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/version.h"

namespace evr::reporter {

// Built-in DSN of the project's error reports (daemon and wrapper alike), and
// the environment variable that replaces it when set.
inline constexpr char kDefaultDSN[] = "https://3f6d2a9c8e1b4f07a5c2d9e8b1f4a6c3@reports.castellan.invalid/4";
inline constexpr char kDSNEnv[] = "EVR_SENTRY_DSN";
// kDefaultDSN, or the value of EVR_SENTRY_DSN when that is set.
std::string DefaultDSN();

// Client name sent in the auth header and the envelope's sdk record.
inline constexpr char kSDKName[] = "evr.reporter";

// {scheme}://{key}[:{secret}]@{host}[:{port}]{path}/{project}
struct DSN {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret;  // optional; empty when absent
  std::string host;
  int port = 0;        // 0 = the scheme's default
  std::string path;    // "" or "/sub/path" (no trailing slash)
  std::string project_id;

  // Fails with "invalid DSN ...: <reason>" on a malformed text.
  static Error Parse(std::string_view text, DSN* out);
  // {scheme}://{host}[:{port}]{path}/api/{project}/envelope/
  std::string EnvelopeURL() const;
  // Value of the X-Sentry-Auth header.
  std::string AuthHeader() const;
};

// One stack frame; frames are kept oldest first (the faulting frame last).
struct Frame {
  std::string function;
  std::string filename;
  int lineno = 0;
  uintptr_t instruction_addr = 0;
};
// Frames of the calling thread's stack, oldest first, skipping `skip` innermost
// (the cheap form of QuickStack: the location is object+0xoffset).
std::vector<Frame> CurrentFrames(int skip = 0, int max_frames = 32);
// Frames parsed from the "function\n\tfile:line\n" stack text of evr::Fault,
// returned oldest first.
std::vector<Frame> ParseStackText(std::string_view stack);

struct Breadcrumb {
  SysTime timestamp;
  std::string category;
  std::string message;
  std::string level;  // "debug" | "info" | "warning" | "error" | "fatal"
  std::string type = "default";
  std::vector<std::pair<std::string, std::string>> data;  // key -> encoded JSON value
};

struct User {
  std::string id, username, email, ip_address;
  bool Empty() const { return id.empty() && username.empty() && email.empty() && ip_address.empty(); }
};

struct ExceptionValue {
  std::string type;
  std::string value;
  std::string mechanism = "generic";
  bool handled = true;
  std::vector<Frame> frames;
};

// An event as the caller builds it; the client fills event_id, timestamp,
// platform and release, merges its scope tags and applies the before-send hook.
struct Event {
  std::string event_id;  // 32 lower-case hex; filled by Capture
  SysTime timestamp{};   // filled by Capture when left at the epoch
  std::string level = "error";
  std::string logger;
  std::string message;
  std::map<std::string, std::string> tags;
  std::vector<std::pair<std::string, std::string>> extra;  // key -> encoded JSON value
  User user;
  // name -> members (key -> encoded JSON value), e.g. "process wrapper".
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> contexts;
  std::vector<Breadcrumb> breadcrumbs;  // oldest first
  std::vector<ExceptionValue> exceptions;
  std::vector<Frame> thread_frames;  // stack of the reporting thread (message events)
};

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
  std::vector<std::pair<std::string, std::string>> data_;
};

struct TransportStats {
  uint64_t sent = 0;          // answered with 2xx
  uint64_t failed = 0;        // transport failure or another status
  uint64_t rate_limited = 0;  // dropped because of a rate limit
  uint64_t queue_full = 0;    // dropped because the queue was full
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
  bool HasDSN() const { return has_dsn_; }

  // Exposed for tests: the envelope for an event as it would go on the wire.
  std::string EncodeEvent(Event& ev);

 private:
  friend class Transaction;
  explicit Client(ClientOptions opts);
  void FinishTransaction(Transaction& tx, const std::string& status);
  // Enqueues or sends an encoded envelope of the given rate-limit category.
  bool Submit(std::string envelope, const char* category);
  bool SendNow(const std::string& envelope, const char* category);
  bool RateLimited(const char* category, SysTime now);
  void ApplyRateLimits(long status, const std::string& retry_after, const std::string& limits, SysTime now);
  void SenderLoop();
  SysTime Now() const;

  // Constant after construction.
  ClientOptions opts_;
  DSN dsn_;
  bool has_dsn_ = false;
  std::string url_, auth_;

  struct Impl;
  std::unique_ptr<Impl> impl_;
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

// Rate limits from one response: X-Sentry-Rate-Limits when present (parsed on
// every status), else for a 429 Retry-After seconds (60 when absent or a
// date) for every category. limits maps a category ("" = all) to the time
// until which it is limited; entries only ever move later.
void ApplyRateLimitHeaders(long status, std::string_view retry_after, std::string_view rate_limits, SysTime now,
                           std::map<std::string, SysTime>* limits);

// Helpers shared by the sink and the wrapper.
std::string NewEventID();        // 32 lower-case hex
std::string RFC3339UTC(SysTime t);  // "2024-05-01T12:00:01.500Z"

}  // namespace evr::reporter
