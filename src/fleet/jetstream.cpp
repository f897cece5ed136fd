/*
 * Delivers payloads to a JetStream stream by way of an outbox directory. Send encodes a payload,
 * stores it in the outbox and wakes the publisher thread; that thread alone connects, checks or
 * creates the stream, publishes in windows and removes payloads as their acknowledgements come in.
 * Answers arrive on a library thread through Window, matched by message ID. Failures are sorted
 * into a Cause, which feeds the counters, the log and the retry path. Start has to succeed before
 * Send is of use, and Stop joins the thread and leaves what is unacknowledged in the outbox for
 * the next start.
 */
#include "fleet/jetstream.h"

#include <netdb.h>
#include <nats/nats.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "api/client.h"
#include "api/correlation.h"
#include "api/packages/packages.h"
#include "config/flagset.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/fault.h"
#include "logger/logger.h"

namespace evr::fleet {

using logger::S;

// The switch has no default label, so a compiler's switch warning can point out a Cause added
// without a label. kCount is a size, not a cause, and shares "other".
std::string_view CauseLabel(Cause c) {
  switch (c) {
    case Cause::kURL: return "url";
    case Cause::kLibrary: return "library";
    case Cause::kCredentials: return "creds";
    case Cause::kUnknownHost: return "unknown_host";
    case Cause::kRefused: return "refused";
    case Cause::kTLS: return "tls";
    case Cause::kAuth: return "auth";
    case Cause::kStream: return "stream";
    case Cause::kStreamFull: return "stream_full";
    case Cause::kTooLarge: return "too_large";
    case Cause::kTimeout: return "timeout";
    case Cause::kConnection: return "connection";
    case Cause::kOutbox: return "outbox";
    case Cause::kOther:
    case Cause::kCount: break;
  }
  return "other";
}

// A function-local static is built on the first call, and the language makes that initialisation
// thread-safe, so the publisher, callers of Send and the library's callbacks can all reach it
// without set-up.
Counters& ProcessCounters() {
  static Counters c;
  return c;
}

// Kept out of the unnamed namespace because JetStreamClient::Connect has it in its signature.
struct Failure {
  Cause cause = Cause::kOther;
  std::string text;
};

namespace {

// The cast cuts towards zero: 1.9 ms becomes 1, and anything below a millisecond becomes 0.
int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Wall-clock time, because enqueue times must still mean something after a restart. Deadlines and
// waits in this code use steady_clock instead, which a clock change does not move.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The library's text for the last failure of this thread, or the status
// text; URLs in it masked.
std::string NatsText(natsStatus s) {
  // The library keeps this text per thread, so it has to be fetched on the thread of the failed
  // call and before another library call replaces it.
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') return MaskURLs(last);
  return MaskURLs(natsStatus_GetText(s));
}

// The host part of a URL that CheckServerURL accepted.
std::string HostOf(std::string_view url) {
  // Relies on the URL having "://": without it, npos + 3 would wrap round to 2 and cut off two
  // characters of the host.
  std::string_view rest = url.substr(url.find("://") + 3);
  // The last '@' ends the user part, so a password that holds an '@' itself does not leak into the
  // host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal is taken from between its brackets before the port is looked for, as its own
  // colons would be mistaken for the port's. For "[ab]:1" the bracket closes at 3, so two
  // characters, "ab", are copied.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

// A blocking lookup of either address family. ConnectFailure calls it only after a connection
// attempt found no server, to tell an unknown name from a refusal.
bool Resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

// The log lines of failures: the first of a cause, and the same cause again
// only after log_every; one line when deliveries resume. Publisher thread only.
class FailureLog {
 public:
  explicit FailureLog(Duration every) : every_(every) {}
  void Fail(const std::string& server, const Failure& f, int64_t kept) {
    // Counted before the throttle below, so the counter sees each failure while the log may stay
    // silent.
    ProcessCounters().Failures[static_cast<size_t>(f.cause)].fetch_add(1, std::memory_order_relaxed);
    ++failed_;
    const auto now = std::chrono::steady_clock::now();
    // Only the cause logged last is held back. With every_ at 60 s, timeouts at 0 s and 5 s give
    // one line; a refusal at 6 s is logged at once, and so is a timeout after it.
    if (f.cause == last_ && now - logged_ < every_) return;
    last_ = f.cause;
    logged_ = now;
    S().Errorf("nats delivery to {} failed ({}): {}; {} payloads kept in the outbox", MaskURLs(server),
               CauseLabel(f.cause), MaskURLs(f.text), kept);
  }
  // Silent unless something failed since the last call, so the publisher can call it after each
  // successful pass.
  void Ok(const std::string& server) {
    if (failed_ == 0) return;
    S().Infof("nats delivery to {} resumed after {} failed attempts", MaskURLs(server), failed_);
    failed_ = 0;
    // Forgets the cause, so that the first failure of the next outage is logged even when it comes
    // within every_.
    last_ = Cause::kCount;
  }

 private:
  const Duration every_;
  Cause last_ = Cause::kCount;
  std::chrono::steady_clock::time_point logged_{};
  uint64_t failed_ = 0;
};

// Called on a library thread, hence it touches nothing but an atomic; the publisher finds the loss
// itself through Conn::Connected.
void OnDisconnected(natsConnection*, void*) { ProcessCounters().Connected.store(0, std::memory_order_relaxed); }

}  // namespace

namespace {

// Checks the files a connection needs before each attempt, so that a missing
// or wrong file is named as the cause instead of surfacing as a handshake
// or protocol failure.
std::optional<Failure> CheckFiles(const Settings& s) {
  // Returns an empty string on success, else the reason. Reading stops at about 1 MiB, which
  // bounds the memory used when a path names something huge or endless; markers beyond that point
  // are not seen.
  const auto read = [](const std::string& path, std::string& out) -> std::string {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::strerror(errno);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1 << 20)) out.append(buf, n);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    return bad ? "read error" : "";
  };
  if (!s.creds.empty()) {
    std::string text;
    if (std::string why = read(s.creds, text); !why.empty()) {
      return Failure{Cause::kCredentials, fmt::format("credentials file {} ({}): {}", s.creds, kCredsEnv, why)};
    }
    // Both blocks must be there, because Connect hands over this one file as the source of the JWT
    // as well as of the seed.
    if (text.find("BEGIN NATS USER JWT") == std::string::npos || text.find("BEGIN USER NKEY SEED") == std::string::npos) {
      return Failure{Cause::kCredentials,
                     fmt::format("credentials file {} ({}) is not a NATS credentials file: it holds no user JWT and "
                                 "NKEY seed",
                                 s.creds, kCredsEnv)};
    }
  }
  // A path left empty is a setting not in use and is skipped. Only the presence of a PEM block is
  // tested here; whether it parses is left to the library's load calls in Connect.
  const std::pair<const char*, const std::string*> pem[] = {{kCAEnv, &s.ca}, {kCertEnv, &s.cert}, {kKeyEnv, &s.key}};
  for (const auto& [env, path] : pem) {
    if (path->empty()) continue;
    std::string text;
    if (std::string why = read(*path, text); !why.empty()) {
      return Failure{Cause::kTLS, fmt::format("{} file {}: {}", env, *path, why)};
    }
    if (text.find("-----BEGIN ") == std::string::npos) {
      return Failure{Cause::kTLS, fmt::format("{} file {} holds no PEM block", env, *path)};
    }
  }
  return std::nullopt;
}

// Why a connection attempt failed.
Failure ConnectFailure(natsStatus s, const std::string& text, const Settings& settings, Duration connect) {
  // True for the signs that the server hung up during the connect exchange, whose last step is the
  // server's PONG. What it means depends on settings.tls, so it is used twice below.
  const bool closed_early = text.find("PONG") != std::string::npos || s == NATS_CONNECTION_CLOSED ||
                            s == NATS_IO_ERROR || s == NATS_CONNECTION_DISCONNECTED;
  if (s == NATS_FAILED_TO_INITIALIZE) {
    return {Cause::kLibrary, "the NATS client library is not usable (Debian package libnats3.4): " + text};
  }
  // The pattern leaves out the first letter, so that it matches "Secure" as well as "secure".
  if (s == NATS_SECURE_CONNECTION_WANTED || text.find("ecure connection wanted") != std::string::npos) {
    return {Cause::kTLS,
            "the server does not offer TLS, which a tls:// URL or a TLS setting requires of every server; nothing was "
            "sent to it"};
  }
  if (s == NATS_SECURE_CONNECTION_REQUIRED || text.find("ecure connection required") != std::string::npos) {
    return {Cause::kTLS, "the server requires TLS: give its URL as tls:// (with " + std::string(kCAEnv) +
                             " for a private CA)"};
  }
  if (s == NATS_SSL_ERROR) {
    return {Cause::kTLS, "TLS handshake failed (is the server's certificate trusted by " +
                             (settings.ca.empty() ? std::string("the system's store") : settings.ca) + "?): " + text};
  }
  if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED) return {Cause::kAuth, "authentication refused: " + text};
  // With TLS 1.3 the client's handshake can finish before the server has judged the client
  // certificate, so a refusal shows up as a closed connection and not as NATS_SSL_ERROR. Whether a
  // certificate is configured decides between "requires one" and "did not accept it".
  if (settings.tls && closed_early) {
    return settings.cert.empty()
               ? Failure{Cause::kTLS, fmt::format("the server closed the connection after the TLS handshake: it "
                                                  "requires a client certificate ({} and {}): {}",
                                                  kCertEnv, kKeyEnv, text)}
               : Failure{Cause::kTLS, fmt::format("the server closed the connection after the TLS handshake: it did "
                                                  "not accept the client certificate {}: {}",
                                                  settings.cert, text)};
  }
  if (s == NATS_TIMEOUT) return {Cause::kTimeout, "no answer within " + std::to_string(Ms(connect)) + " ms: " + text};
  // The library gives this one status for names that do not resolve and for servers that do not
  // answer, so the names are looked up again. One that resolves is enough to call it refused, and
  // the lookups stop there.
  if (s == NATS_NO_SERVER) {
    bool any = false;
    for (const std::string& u : settings.servers) any = any || Resolves(HostOf(u));
    return any ? Failure{Cause::kRefused, "connection refused: " + text}
               : Failure{Cause::kUnknownHost, "unknown host: no server host name resolves"};
  }
  if (closed_early) return {Cause::kConnection, "the server closed the connection while connecting: " + text};
  return {Cause::kOther, text};
}

// Why a publish failed.
Failure PublishFailure(natsStatus s, jsErrCode jerr, const std::string& text, const std::string& stream,
                       const std::string& subject, size_t size, Duration wait, bool connected) {
  // Tested before the "maximum" match below, since the server's text for an oversized message also
  // speaks of a maximum and would be filed as a full stream.
  if (jerr == JSStreamMessageExceedsMaximumErr || s == NATS_MAX_PAYLOAD) {
    return {Cause::kTooLarge, fmt::format("payload of {} bytes on {} is larger than the stream or server allows: {}",
                                          size, subject, text)};
  }
  if (jerr == JSStreamStoreFailedErr || text.find("maximum") != std::string::npos) {
    return {Cause::kStreamFull, "stream " + stream + " refused to store the payload: " + text};
  }
  // NATS_NO_RESPONDERS means that nobody listens on the subject, which is how a missing stream
  // looks to a publisher. The cause kStream also makes Publisher check the stream again before its
  // next attempt.
  if (s == NATS_NO_RESPONDERS || jerr == JSStreamNotMatchErr || jerr == JSStreamNotFoundErr) {
    return {Cause::kStream, "no stream " + stream + " answers for the subject " + subject +
                                " (missing, not taking it, or electing a leader): " + text};
  }
  // Comes before the timeout test, so a publish that ran out of time because the connection had
  // gone is reported as a lost connection.
  if (!connected || s == NATS_CONNECTION_CLOSED || s == NATS_CONNECTION_DISCONNECTED || s == NATS_IO_ERROR ||
      s == NATS_NOT_YET_CONNECTED || s == NATS_STALE_CONNECTION) {
    return {Cause::kConnection, "connection lost: " + (text.empty() ? std::string("closed") : text)};
  }
  if (s == NATS_TIMEOUT) return {Cause::kTimeout, "no acknowledgement within " + std::to_string(Ms(wait)) + " ms"};
  return {Cause::kOther, text};
}

// Besides OnDisconnected, this covers a connection that the library closes for good; storing 0
// twice does no harm.
void OnClosed(natsConnection*, void*) { ProcessCounters().Connected.store(0, std::memory_order_relaxed); }

// A header value: the text with control characters replaced.
std::string HeaderValue(std::string_view v) {
  // A CR or LF in a value would end the header line early. "web\n1" becomes "web?1". The cast to
  // unsigned char keeps bytes from 0x80 up, such as those of UTF-8 text, from counting as negative
  // and being replaced.
  std::string out(v);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

// The acknowledgements of the asynchronous publishes in flight, filled in by
// the library's thread and read by the publisher; results are keyed by
// message ID and forgotten once taken, so a late answer finds nothing.
struct JetStreamClient::Window {
  // Starts as not done; the publisher creates the entry before it publishes, and OnAck fills it in
  // once.
  struct Result {
    bool done = false;
    bool ok = false;
    bool duplicate = false;
    natsStatus status = NATS_OK;
    jsErrCode code = static_cast<jsErrCode>(0);
    std::string text;
  };
  // Guards results, which the library's thread writes while the publisher reads, inserts and
  // erases. cv is notified when an entry becomes done.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Result> results;

  // Runs on a library thread. The publish is found again by the message ID in the header of the
  // message handed back; an unknown ID, or one already answered, changes nothing.
  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* w = static_cast<Window*>(closure);
    const char* id = nullptr;
    if (msg != nullptr && natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
      std::lock_guard lk(w->mu);
      auto it = w->results.find(id);
      if (it != w->results.end() && !it->second.done) {
        Result& r = it->second;
        r.done = true;
        // An acknowledgement and an error exclude each other. If neither is given, the entry ends
        // as done but not ok, and so counts as failed.
        if (pa != nullptr) {
          r.ok = true;
          r.duplicate = pa->Duplicate;
        } else if (pae != nullptr) {
          r.status = pae->Err;
          r.code = pae->ErrCode;
          // ErrText may be null, and a std::string cannot be made from a null pointer.
          r.text = pae->ErrText != nullptr ? pae->ErrText : natsStatus_GetText(pae->Err);
        }
        w->cv.notify_all();
      }
    }
    // The handler owns the message, so it is freed on each path; id points into it and must not be
    // used after this.
    natsMsg_Destroy(msg);
  }
};

// Owns the library handles of one connection. Each handle may still be null, so when Connect
// returns early, the destructor releases just what had been made until then.
struct JetStreamClient::Conn {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool stream_ready = false;
  bool published = false;  // an asynchronous publish was made (the library's pending list exists only then)
  // Taken when the object is made, before connecting, so the time spent connecting counts towards
  // the lifetime that Publisher checks.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // Takes back what is still unanswered: the library then drops late answers.
  void TakeBackPending() {
    if (js == nullptr || !published) return;
    natsMsgList pending{};
    // The list passes to the caller, who has to destroy it; that also frees the messages in it.
    if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) natsMsgList_Destroy(&pending);
  }
  // Tears down in reverse order of dependence: pending publishes, then the context, then the
  // connection it was built on, and the options last.
  ~Conn() {
    if (js != nullptr) {
      TakeBackPending();
      jsCtx_Destroy(js);
    }
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    if (opts != nullptr) natsOptions_Destroy(opts);
    ProcessCounters().Connected.store(0, std::memory_order_relaxed);
  }
  bool Connected() const { return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; }
  std::string Server() const {
    // An empty string stands for "not known"; Publisher then shows the configured server list
    // instead.
    char buf[256] = {};
    if (nc == nullptr || natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK || buf[0] == '\0') return "";
    return RedactURL(buf);
  }
};

JetStreamClient::JetStreamClient(Settings settings, std::string agent_version, Timing timing)
    : settings_(std::move(settings)),
      agent_version_(std::move(agent_version)),
      timing_(timing),
      window_(std::make_unique<Window>()) {}

// The thread uses members of this object, and destroying a std::thread that is still joinable ends
// the process, so it is joined here if Stop has not been called yet.
JetStreamClient::~JetStreamClient() { (void)Stop(); }

// To be called once. When the outbox cannot be opened, no thread is started and outbox_ stays
// empty, which makes a later Send return an error.
Error JetStreamClient::Start() {
  // Secrets in files others can read: said once, at start.
  const std::pair<const char*, std::string> secret_files[] = {
      {"credentials file", settings_.creds}, {"client key", settings_.key}, {"environment file", RootPath(kEnvironmentFile)}};
  for (const auto& [what, path] : secret_files) {
    const ModeCheck m = CheckMode(path);
    if (m.exists && m.others_read) {
      S().Warnf("nats: the {} {} is readable by every user (mode {:04o}) and may hold secrets; make it 0600", what, path,
                m.mode);
    }
  }
  std::vector<std::string> removed;
  auto o = Outbox::Open(settings_.outbox_dir, settings_.outbox_max, removed);
  Counters& c = ProcessCounters();
  for (const std::string& p : removed) S().Errorf("nats outbox: {}", p);
  // Counted before the check for failure, so payloads removed while opening show up as dropped
  // even if the open itself fails.
  c.Dropped.fetch_add(removed.size(), std::memory_order_relaxed);
  if (!o.ok()) return o.error();
  outbox_ = std::move(*o);
  const Outbox::Totals t = outbox_->Sizes();
  if (t.payloads > 0) S().Infof("nats outbox holds {} payloads ({} bytes) from before; publishing them first", t.payloads, t.bytes);
  // The gauges are set before the thread exists, so these first values cannot overwrite newer ones
  // from the publisher.
  c.Active.store(1, std::memory_order_relaxed);
  c.OutboxBytes.store(t.bytes, std::memory_order_relaxed);
  c.OutboxPayloads.store(t.payloads, std::memory_order_relaxed);
  c.OutboxOldestMs.store(t.oldest_ms, std::memory_order_relaxed);
  // A fault in the publisher goes through fault capture like any task's.
  publisher_ = std::thread([this] { RunGuarded([this] { Publisher(); }); });
  return {};
}

Error JetStreamClient::Send(const api::Method& method, std::string_view payload_json) {
  return Send(method, payload_json, api::Delivery{});
}

// A payload sent again (after a crash of the process that first stored it)
// carries the same message ID: the stream keeps one of the two.
Error JetStreamClient::Send(const api::Method& method, std::string_view payload_json, const api::Delivery& delivery) {
  // Success from here on means that the payload is in the outbox, not that the stream has it.
  // Delivery failures reach the log and the counters, not the caller.
  if (!outbox_) return Error::New("nats client is not started");
  // The request body of the HTTPS client for the same payload.
  std::string body = api::Request{agent_version_, method, std::string(payload_json), api::kProtocolVersion}.Encode();
  auto added = outbox_->Add(method, std::move(body), NowMs(), delivery.id);
  Counters& c = ProcessCounters();
  // A payload that could not be stored is not kept elsewhere, so the error goes back to the
  // caller, who still holds it.
  if (!added.ok()) {
    c.Failures[static_cast<size_t>(Cause::kOutbox)].fetch_add(1, std::memory_order_relaxed);
    return added.error();
  }
  if (added->recreated) {
    c.Dropped.fetch_add(static_cast<uint64_t>(added->vanished), std::memory_order_relaxed);
    S().Errorf("nats outbox {} had been removed: made it again; {} payloads not yet acknowledged went with it",
               outbox_->Dir(), added->vanished);
  }
  // A full outbox makes room by giving up its oldest payloads. The new one is stored all the same,
  // so the call goes on and succeeds.
  if (!added->dropped.empty()) {
    const Outbox::Payload& first = added->dropped.front();
    c.Dropped.fetch_add(added->dropped.size(), std::memory_order_relaxed);
    S().Errorf("nats outbox is full ({} bytes at most): dropped the {} oldest payloads unacknowledged, the first {} {} "
               "enqueued {}s ago",
               settings_.outbox_max, added->dropped.size(), first.method, first.msg_id,
               (NowMs() - first.enqueued_ms) / 1000);
  }
  const Outbox::Totals t = outbox_->Sizes();
  c.OutboxBytes.store(t.bytes, std::memory_order_relaxed);
  c.OutboxPayloads.store(t.payloads, std::memory_order_relaxed);
  c.OutboxOldestMs.store(t.oldest_ms, std::memory_order_relaxed);
  // Set only after the payload is in the outbox: a publisher that wakes on pending_ is then sure
  // to find it. Holding mu_ keeps the notification from falling between the publisher's test and
  // its wait.
  MutexLock lk(mu_);
  pending_ = true;
  wake_.NotifyAll();
  return {};
}

Error JetStreamClient::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (stopped_) return {};
  stopped_ = true;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  // Joined with mu_ released, because the publisher takes mu_ to learn that it should stop. The
  // wait is governed by the publisher's stop budget.
  if (publisher_.joinable()) publisher_.join();
  ProcessCounters().Active.store(0, std::memory_order_relaxed);
  if (outbox_) {
    // Done after the join, when the publisher no longer touches the outbox.
    outbox_->Settle();
    const Outbox::Totals t = outbox_->Sizes();
    if (t.payloads > 0) {
      S().Warnf("nats outbox keeps {} unacknowledged payloads ({} bytes) for the next start", t.payloads, t.bytes);
    }
  }
  return {};
}

// Makes one attempt. On failure f holds the cause for the log and the counters, and the returned
// error carries the same text; on success f is left alone.
Result<std::unique_ptr<JetStreamClient::Conn>> JetStreamClient::Connect(Failure& f) {
  auto n = std::make_unique<Conn>();
  natsStatus s = natsOptions_Create(&n->opts);
  if (s != NATS_OK) {
    f = ConnectFailure(s, NatsText(s), settings_, timing_.connect);
    return Error::New(f.text);
  }
  std::vector<const char*> urls;
  // The pointers borrow from settings_.servers, which must not change while urls is in use.
  for (const std::string& u : settings_.servers) urls.push_back(u.c_str());
  s = natsOptions_SetServers(n->opts, urls.data(), static_cast<int>(urls.size()));
  if (s != NATS_OK) {
    f = {Cause::kURL, "the client refused the server list: " + NatsText(s)};
    return Error::New(f.text);
  }
  if (auto bad = CheckFiles(settings_)) {
    f = *bad;
    return Error::New(f.text);
  }
  (void)natsOptions_SetName(n->opts, "eventrelay");
  (void)natsOptions_SetTimeout(n->opts, Ms(timing_.connect));
  // Every attempt takes the servers in a random order, so that a fleet
  // spreads over the cluster; a lost connection is made again by the
  // publisher (with its jittered back-off), which also names the cause.
  (void)natsOptions_SetNoRandomize(n->opts, false);
  (void)natsOptions_SetAllowReconnect(n->opts, false);
  (void)natsOptions_SetDisconnectedCB(n->opts, OnDisconnected, nullptr);
  (void)natsOptions_SetClosedCB(n->opts, OnClosed, nullptr);
  if (!settings_.creds.empty()) {
    // The null second argument tells the library that the first file holds the JWT and the seed
    // together.
    s = natsOptions_SetUserCredentialsFromFiles(n->opts, settings_.creds.c_str(), nullptr);
    if (s != NATS_OK) {
      f = {Cause::kCredentials, fmt::format("credentials file {}: {}", settings_.creds, NatsText(s))};
      return Error::New(f.text);
    }
  }
  if (settings_.tls) {
    // Required of every server: one that offers no TLS gets no credentials.
    s = natsOptions_SetSecure(n->opts, true);
    if (s == NATS_OK && !settings_.ca.empty()) {
      s = natsOptions_LoadCATrustedCertificates(n->opts, settings_.ca.c_str());
      if (s != NATS_OK) {
        f = {Cause::kTLS, fmt::format("{} file {}: {}", kCAEnv, settings_.ca, NatsText(s))};
        return Error::New(f.text);
      }
    }
    if (s == NATS_OK && !settings_.cert.empty()) {
      s = natsOptions_LoadCertificatesChain(n->opts, settings_.cert.c_str(), settings_.key.c_str());
      if (s != NATS_OK) {
        f = {Cause::kTLS, fmt::format("client certificate {} or key {}: {}", settings_.cert, settings_.key, NatsText(s))};
        return Error::New(f.text);
      }
    }
    if (s != NATS_OK) {
      f = ConnectFailure(s, NatsText(s), settings_, timing_.connect);
      return Error::New(f.text);
    }
  }
  s = natsConnection_Connect(&n->nc, n->opts);
  if (s != NATS_OK) {
    // Fetched first, before another call can replace the library's last error.
    const std::string text = NatsText(s);
    // Leaves no handle for ~Conn to close after a failed attempt.
    n->nc = nullptr;
    f = ConnectFailure(s, text, settings_, timing_.connect);
    return Error::New(f.text);
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Ms(timing_.wait);
  jo.PublishAsync.AckHandler = &Window::OnAck;
  // All connections of this client share one Window, so it has to outlive any connection that can
  // still deliver an answer. Message IDs keep the answers apart.
  jo.PublishAsync.AckHandlerClosure = window_.get();
  // The same lower bound of 1 as the publisher's capacity, so the two limits agree: a setting of 0
  // or less means one payload at a time.
  jo.PublishAsync.MaxPending = std::max<int64_t>(1, settings_.in_flight);
  s = natsConnection_JetStream(&n->js, n->nc, &jo);
  if (s != NATS_OK) {
    f = {Cause::kOther, "JetStream context: " + NatsText(s)};
    return Error::New(f.text);
  }
  ProcessCounters().Connected.store(1, std::memory_order_relaxed);
  return n;
}

// The thread's body. Each round picks due payloads, makes sure of a connection and a stream, and
// runs one publishing pass; a failure in any of these goes through failed() and starts the round
// anew. It ends once stopping is asked for and the outbox is empty or the stop budget is spent.
void JetStreamClient::Publisher() {
  Counters& c = ProcessCounters();
  FailureLog log(timing_.log_every);
  std::string servers;
  for (const std::string& s : settings_.servers) servers += (servers.empty() ? "" : ",") + RedactURL(s);
  if (servers.empty()) servers = "(no server)";
  // What this host can publish to, one subject per method, used only to warn when the stream does
  // not take one of them.
  std::vector<std::string> subjects;
  for (const char* m : {api::kMethodEventRelayLog, api::kMethodServerStats, api::kMethodCgroupAccountingStats}) {
    subjects.push_back(Subject(settings_.subject_prefix, m, settings_.host));
  }
  const std::string host_id = HeaderValue(settings_.host_id);
  const std::string hostname = HeaderValue(settings_.hostname);
  // This host's moment within the spread: the same after every restart.
  const int64_t spread_ms = Ms(settings_.spread);
  const int64_t phase_ms = Ms(PhaseOf(settings_.host_id.empty() ? settings_.hostname : settings_.host_id,
                                      settings_.spread));
  const auto due_ms = [&](const Outbox::Entry& e) {
    if (spread_ms <= 0) return e.enqueued_ms;
    // Goes back to the start of the spread period, adds the phase, and moves on one period if that
    // lies before the enqueue time. With a spread of 60,000 and a phase of 20,000, a payload of
    // 130,000 is due at 140,000, and one of 150,000 at 200,000. The double remainder keeps the
    // offset from being negative.
    int64_t t = e.enqueued_ms - ((e.enqueued_ms % spread_ms) + spread_ms) % spread_ms + phase_ms;
    return t < e.enqueued_ms ? t + spread_ms : t;
  };
  std::minstd_rand rng(std::random_device{}());
  std::unique_ptr<Conn> conn;
  Duration conn_lifetime{};
  std::string warned;  // the last stream configuration warned about
  std::set<uint64_t> attempted;  // payloads published at least once by this process
  Duration backoff = timing_.retry_min;
  // Set once, by the first stopping() that sees the request. It may be read only after stopping()
  // has returned true.
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;

  const auto update_gauges = [&] {
    const Outbox::Totals t = outbox_->Sizes();
    c.OutboxBytes.store(t.bytes, std::memory_order_relaxed);
    c.OutboxPayloads.store(t.payloads, std::memory_order_relaxed);
    c.OutboxOldestMs.store(t.oldest_ms, std::memory_order_relaxed);
  };
  // Waits for d or until stopping; true when stopping.
  const auto pause = [&](Duration d) {
    MutexLock lk(mu_);
    const auto deadline = DeadlineAfter(d);
    // Send notifies wake_ as well, so a wake-up alone proves nothing; the loop goes back to
    // waiting for the same deadline, and new payloads do not cut a back-off short.
    while (!stopping_) {
      if (!wake_.WaitUntil(mu_, deadline)) break;
    }
    return stopping_;
  };
  const auto stopping = [&] {
    MutexLock lk(mu_);
    if (stopping_ && !stop_deadline) stop_deadline = DeadlineAfter(timing_.stop_budget);
    return stopping_;
  };
  // After a failure: logged, counted, then a pause that grows up to
  // retry_max, each drawn at random from its upper half, so that hosts that
  // failed together do not come back together. While stopping, retries go
  // on until the stop budget is spent (a cluster electing a new leader
  // answers again within it).
  const auto failed = [&](const std::string& server, const Failure& f) {
    log.Fail(server, f, outbox_->Sizes().payloads);
    const auto half = backoff / 2;
    // A backoff of 1,000 ms gives a wait between 500 and 1,000 ms, and the next failure draws from
    // 2,000 ms, until retry_max caps it.
    const Duration wait = half + Duration(std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(0, (backoff - half).count()))(rng));
    backoff = std::min(backoff * 2, timing_.retry_max);
    if (!stopping()) {
      if (!pause(wait)) return true;
      (void)stopping();  // sets the stop deadline
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= *stop_deadline) return false;
    // pause() would return at once while stopping, so a plain sleep spaces the retries, cut to
    // what is left of the budget.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, *stop_deadline - now));
    return true;
  };

  while (true) {
    const bool stop = stopping();
    std::vector<Outbox::Entry> window = outbox_->FrontN(static_cast<size_t>(std::max<int64_t>(1, settings_.in_flight)));
    // Tested before the due times, so a stopping publisher with an empty outbox leaves at once.
    if (stop && (window.empty() || std::chrono::steady_clock::now() >= *stop_deadline)) break;
    if (window.empty()) {
      // No wake-up is lost between the look at the outbox and this wait: Send stores first and
      // sets pending_ afterwards, so a payload added in between either is found by the next FrontN
      // or leaves pending_ set.
      MutexLock lk(mu_);
      while (!pending_ && !stopping_) wake_.WaitUntil(mu_, DeadlineAfter(std::chrono::seconds(1)));
      pending_ = false;
      continue;
    }
    // While stopping, due times are ignored, so that the budget goes into emptying the outbox
    // instead of waiting for a moment.
    if (!stop) {
      // Only payloads whose moment has come; the oldest is due first.
      const int64_t now = NowMs();
      size_t due = 0;
      while (due < window.size() && due_ms(window[due]) <= now) ++due;
      if (due == 0) {
        (void)pause(std::chrono::milliseconds(due_ms(window.front()) - now));
        continue;
      }
      window.resize(due);
    }

    // The library does not reconnect by itself here, so a lost connection is dropped and replaced
    // below.
    if (conn && !conn->Connected()) conn.reset();
    // A connection kept past its lifetime is closed while nothing is in
    // flight; the next one picks a server at random, so that a fleet spread
    // over a cluster rebalances after servers restarted.
    if (conn && settings_.rebalance > Duration::zero() && std::chrono::steady_clock::now() - conn->since > conn_lifetime) {
      S().Debugf("nats connection to {} reached its lifetime; connecting again", conn->Server());
      conn.reset();
    }
    if (!conn) {
      // No connection is tried with a URL that does not parse. Payloads stay in the outbox, and
      // the error comes up again with each retry.
      if (!settings_.url_error.empty()) {
        if (!failed(servers, {Cause::kURL, settings_.url_error})) break;
        continue;
      }
      Failure f;
      auto n = Connect(f);
      if (!n.ok()) {
        if (!failed(servers, f)) break;
        continue;
      }
      conn = std::move(*n);
      const auto r = settings_.rebalance;
      // Between half and one and a half times the setting: 10 minutes give 5 to 15. Hosts that
      // connected together thus do not all reconnect at the same time.
      conn_lifetime = r / 2 + Duration(std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(0, r.count()))(rng));
    }
    const std::string server = conn->Server().empty() ? servers : conn->Server();

    // Checked once per connection, and again after a publish failed with kStream.
    if (!conn->stream_ready) {
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = Ms(timing_.wait);
      jsStreamInfo* si = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      natsStatus s = js_GetStreamInfo(&si, conn->js, settings_.stream.c_str(), &jo, &jerr);
      Failure f;
      if (s == NATS_OK) {
        std::vector<std::string> missing, have;
        // Copied, because jsStreamInfo_Destroy below frees the library's strings.
        for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) have.emplace_back(si->Config->Subjects[i]);
        for (const std::string& subj : subjects) {
          bool taken = false;
          for (const std::string& h : have) taken = taken || FilterTakes(h, subj);
          if (!taken) missing.push_back(subj);
        }
        const int64_t window_ns = si->Config != nullptr ? si->Config->Duplicates : 0;
        jsStreamInfo_Destroy(si);
        // Said once per stream configuration, not on every check.
        std::string warning = fmt::format("{}|{}|{}", fmt::join(missing, ","), fmt::join(have, ","), window_ns);
        if (warning != warned) {
          warned = std::move(warning);
          if (!missing.empty()) {
            S().Warnf("nats stream {} on {} does not take the subjects {} (its subjects: {}); publishes to them will fail",
                      settings_.stream, server, fmt::join(missing, ", "), fmt::join(have, ", "));
          }
          // Both sides are nanoseconds. The stream recognises a resent ID only within this window,
          // and resending relies on it to avoid a second copy.
          if (window_ns < settings_.duplicate_window.count()) {
            S().Warnf("nats stream {} on {} keeps message IDs for {} only, less than the {} of {}: a payload resent "
                      "after a longer outage or crash can be stored twice",
                      settings_.stream, server, config::FormatDuration(std::chrono::nanoseconds(window_ns)),
                      config::FormatDuration(settings_.duplicate_window), kDuplicateWindowEnv);
          }
        }
        // Set even when subjects are missing: the warning is enough here, and a publish to such a
        // subject fails on its own.
        conn->stream_ready = true;
      } else if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        // The '>' stands for one or more further parts: with the prefix "ev", the stream takes
        // "ev.a" and "ev.a.b" but not "ev" itself. The local strings must live until js_AddStream
        // returns.
        const std::string all = settings_.subject_prefix + ".>";
        const char* subj[] = {all.c_str()};
        cfg.Name = settings_.stream.c_str();
        cfg.Subjects = subj;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = settings_.replicas;
        cfg.Duplicates = settings_.duplicate_window.count();
        cfg.MaxAge = settings_.max_age.count();
        cfg.MaxBytes = settings_.max_bytes;
        // At its limits the stream removes its oldest messages and goes on accepting new ones,
        // instead of refusing them.
        cfg.Discard = js_DiscardOld;
        si = nullptr;
        jerr = static_cast<jsErrCode>(0);
        s = js_AddStream(&si, conn->js, &cfg, &jo, &jerr);
        if (s == NATS_OK) {
          jsStreamInfo_Destroy(si);
          S().Infof("created nats stream {} on {}: subjects {}, file storage, {} replicas, duplicate window {}, "
                    "kept for {} and up to {} bytes (oldest removed first)",
                    settings_.stream, server, all, settings_.replicas, config::FormatDuration(settings_.duplicate_window),
                    settings_.max_age > Duration::zero() ? config::FormatDuration(settings_.max_age) : "ever",
                    settings_.max_bytes);
          conn->stream_ready = true;
        } else if (s == NATS_TIMEOUT) {
          f = {Cause::kTimeout, "creating stream " + settings_.stream + ": no answer: " + NatsText(s)};
        } else {
          f = {Cause::kStream, "stream " + settings_.stream + " is missing and could not be created: " + NatsText(s)};
        }
      } else if (s == NATS_TIMEOUT) {
        f = {Cause::kTimeout, "stream " + settings_.stream + " info: no answer within " +
                                  std::to_string(Ms(timing_.wait)) + " ms"};
      } else if (s == NATS_NO_RESPONDERS || jerr == JSNotEnabledErr || jerr == JSNotEnabledForAccountErr) {
        f = {Cause::kStream, "stream " + settings_.stream + ": JetStream is not available: " + NatsText(s)};
      } else if (!conn->Connected()) {
        f = {Cause::kConnection, "connection lost: " + NatsText(s)};
      } else {
        f = {Cause::kStream, "stream " + settings_.stream + ": " + NatsText(s)};
      }
      // Each branch that leaves stream_ready false has filled in f, so there is a cause to report.
      if (!conn->stream_ready) {
        if (!failed(server, f)) break;
        continue;
      }
    }

    // Publishing with up to in_flight payloads awaiting their acknowledgement:
    // the oldest answer is awaited while younger payloads are on their way,
    // and answers are taken in order, so a payload leaves the outbox only on
    // its own acknowledgement and the next ones follow it. The loop ends when
    // nothing due is left, or at a failure, after which everything still in
    // flight is awaited (or taken back) before the pause.
    struct InFlight {
      uint64_t seq;
      std::string msg_id, subject;
      size_t size;
      std::chrono::steady_clock::time_point deadline;
    };
    std::deque<InFlight> flying;
    // Starts at 0 in each pass, so payloads left unacknowledged by the pass before are picked up
    // again from the oldest on.
    uint64_t last_sent = 0;
    std::optional<Failure> fail;
    size_t acked = 0;
    const size_t capacity = static_cast<size_t>(std::max<int64_t>(1, settings_.in_flight));
    // Returns a copy, so the lock is not held while the outbox is changed. A missing entry reads
    // as not done.
    const auto answer_of = [&](const std::string& id) {
      std::lock_guard lk(window_->mu);
      auto it = window_->results.find(id);
      return it == window_->results.end() ? Window::Result{} : it->second;
    };
    const auto forget = [&](const std::string& id) {
      std::lock_guard lk(window_->mu);
      window_->results.erase(id);
    };
    // Takes the answered oldest payloads off the front, in order; a failed
    // answer ends the taking and becomes the failure.
    const auto take_answers = [&] {
      while (!flying.empty()) {
        const InFlight& p = flying.front();
        const Window::Result r = answer_of(p.msg_id);
        if (!r.done) return;
        if (r.ok) {
          if (r.duplicate) c.Duplicates.fetch_add(1, std::memory_order_relaxed);
          outbox_->Remove(p.seq);
          attempted.erase(p.seq);
          c.Acknowledged.fetch_add(1, std::memory_order_relaxed);
          // A failed answer also leaves the flight, but its payload stays in the outbox. The first
          // failure is kept as the one to report, and the taking goes on with the answers behind
          // it.
          ++acked;
        } else if (!fail) {
          fail = PublishFailure(r.status, r.code, r.text, settings_.stream, p.subject, p.size, timing_.wait,
                                conn->Connected());
        }
        forget(p.msg_id);
        flying.pop_front();
      }
    };
    {
      // Clears out entries of an earlier pass, so that an old answer is not taken for one of the
      // publishes made now.
      std::lock_guard lk(window_->mu);
      window_->results.clear();
    }
    while (true) {
      // Fill up the flight with due payloads after the last one sent.
      if (!fail && flying.size() < capacity) {
        const bool now_stopping = stopping();
        const int64_t now = NowMs();
        // Payloads in flight are still in the outbox and come first, so more than the capacity is
        // asked for. With a capacity of 4 and 3 in flight, 7 are fetched, 3 are skipped as already
        // sent, and one is published.
        for (const Outbox::Entry& e : outbox_->FrontN(capacity + flying.size())) {
          if (flying.size() >= capacity) break;
          if (e.seq <= last_sent) continue;
          if (!now_stopping && due_ms(e) > now) break;
          auto payload = outbox_->Read(e);
          if (!payload.ok()) {
            // Damaged on disk (a payload dropped for the bound meanwhile is
            // no longer in the outbox, and is counted where it was dropped).
            if (outbox_->Remove(e.seq)) {
              S().Errorf("nats outbox: dropped a damaged payload, it is lost: {}", payload.error());
              c.Dropped.fetch_add(1, std::memory_order_relaxed);
            }
            attempted.erase(e.seq);
            // Moves past the damaged payload without sending it, so the following entries are
            // still considered in this pass.
            last_sent = e.seq;
            continue;
          }
          const std::string subject = Subject(settings_.subject_prefix, payload->method, settings_.host);
          natsMsg* msg = nullptr;
          natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload->body.data(),
                                        static_cast<int>(payload->body.size()));
          if (s == NATS_OK) s = natsMsgHeader_Set(msg, kMethodHeader, payload->method.c_str());
          if (s == NATS_OK && !host_id.empty()) s = natsMsgHeader_Set(msg, kHostIDHeader, host_id.c_str());
          if (s == NATS_OK) s = natsMsgHeader_Set(msg, kHostHeader, hostname.c_str());
          jsPubOptions po;
          jsPubOptions_Init(&po);
          po.MsgId = payload->msg_id.c_str();
          po.MaxWait = Ms(timing_.wait);
          // Has the server refuse the message if a different stream took the subject, rather than
          // acknowledge it from there.
          po.ExpectStream = settings_.stream.c_str();
          // Also counts payloads of an earlier process, which may or may not have published them
          // before it ended.
          if (attempted.count(e.seq) != 0 || e.from_earlier_process) c.Resent.fetch_add(1, std::memory_order_relaxed);
          attempted.insert(e.seq);
          {
            // The entry must exist before the publish: the answer can arrive on the library's
            // thread before js_PublishMsgAsync returns, and OnAck ignores IDs it does not find.
            std::lock_guard lk(window_->mu);
            window_->results[payload->msg_id] = {};
          }
          c.Published.fetch_add(1, std::memory_order_relaxed);
          if (s == NATS_OK) {
            conn->published = true;
            s = js_PublishMsgAsync(conn->js, &msg, &po);
          }
          natsMsg_Destroy(msg);  // nothing when the library took it
          if (s != NATS_OK) {
            // Nothing was sent, so no answer will come. last_sent stays where it was, and the
            // failure keeps this pass from sending more.
            forget(payload->msg_id);
            fail = PublishFailure(s, static_cast<jsErrCode>(0), NatsText(s), settings_.stream, subject,
                                  payload->body.size(), timing_.wait, conn->Connected());
            break;
          }
          last_sent = e.seq;
          // The deadline lies one second beyond the wait given to the library for the same
          // publish.
          flying.push_back({e.seq, payload->msg_id, subject, payload->body.size(),
                            std::chrono::steady_clock::now() + timing_.wait + std::chrono::seconds(1)});
        }
      }
      // Reached with nothing due left, or after a failed publish with no other in flight.
      if (flying.empty()) break;
      // The oldest answer, or its deadline; at a failure, every answer.
      {
        std::unique_lock lk(window_->mu);
        // Normally the oldest answer frees a place in the flight. After a failure nothing more is
        // sent, so the wait runs to the youngest payload's deadline, to collect what can still be
        // acknowledged.
        const InFlight& wait_for = fail ? flying.back() : flying.front();
        window_->cv.wait_until(lk, wait_for.deadline, [&] {
          if (!fail) {
            auto it = window_->results.find(flying.front().msg_id);
            return it != window_->results.end() && it->second.done;
          }
          for (const InFlight& p : flying) {
            auto it = window_->results.find(p.msg_id);
            // Here a missing entry does not hold up the wait, unlike in the test of the front
            // payload above.
            if (it != window_->results.end() && !it->second.done) return false;
          }
          return true;
        });
      }
      take_answers();
      // Asked again because the answer may have come in since take_answers looked; one that just
      // arrived is not called late.
      const bool front_late = !flying.empty() && std::chrono::steady_clock::now() >= flying.front().deadline &&
                              !answer_of(flying.front().msg_id).done;
      if (front_late && !fail) {
        fail = PublishFailure(NATS_TIMEOUT, static_cast<jsErrCode>(0), "", settings_.stream, flying.front().subject,
                              flying.front().size, timing_.wait, conn->Connected());
      }
      // After a failure the pass ends as soon as the front payload is late, all are answered, or
      // the youngest deadline has passed.
      if (fail && (front_late || flying.empty() || std::chrono::steady_clock::now() >= flying.back().deadline)) {
        // The unanswered are taken back from the library, which then drops
        // their late answers; they stay in the outbox and go again under
        // the same IDs. Answers behind an unanswered one are taken too.
        conn->TakeBackPending();
        // take_answers stops at the first unanswered payload, so acknowledged ones may sit behind
        // it. Removing them here saves sending them again; the failed and unanswered stay in the
        // outbox.
        for (const InFlight& p : flying) {
          const Window::Result r = answer_of(p.msg_id);
          if (r.done && r.ok) {
            if (r.duplicate) c.Duplicates.fetch_add(1, std::memory_order_relaxed);
            outbox_->Remove(p.seq);
            attempted.erase(p.seq);
            c.Acknowledged.fetch_add(1, std::memory_order_relaxed);
            ++acked;
          }
        }
        flying.clear();
        break;
      }
      if (!fail && stopping() && std::chrono::steady_clock::now() >= *stop_deadline) {
        // Out of stop budget: what is in flight is awaited no longer.
        conn->TakeBackPending();
        flying.clear();
        break;
      }
    }
    {
      std::lock_guard lk(window_->mu);
      window_->results.clear();
    }
    update_gauges();
    if (!fail) {
      // A pass can end without a failure and without an acknowledgement, for instance when it met
      // only damaged payloads; that is no sign that deliveries resumed.
      if (acked > 0) log.Ok(server);
      backoff = timing_.retry_min;
      continue;
    }
    // The stream may have been deleted or changed, so the next round checks it again and creates
    // it if it is gone, over the same connection if that still stands.
    if (fail->cause == Cause::kStream) conn->stream_ready = false;
    if (!conn->Connected()) conn.reset();
    // By now the flight is empty, so the back-off holds up no answer.
    if (!failed(server, *fail)) break;
  }
  // Closes the connection on this thread before Stop's join returns, and sets the Connected gauge
  // to 0.
  conn.reset();
  update_gauges();
}

// The client comes back not started: its owner has to call Start before Send. Problems with the
// settings or the package version are logged and do not prevent a client from being made.
std::unique_ptr<api::Client> NewClient() {
  std::string version;
  auto v = api::packages::Version(api::kAgentPackage);
  if (v.ok()) {
    version = std::move(*v);
  } else {
    S().Errorf("failed to detect version of {} package: {}", api::kAgentPackage, v.error());
    version = api::kUnknownVersion;
  }
  std::vector<std::string> problems;
  Settings settings = LoadSettings(problems);
  for (const std::string& p : problems) S().Errorf("nats settings: {}", p);
  std::vector<std::string> shown;
  for (const std::string& s : settings.servers) shown.push_back(RedactURL(s));
  S().Infof("using nats jetstream delivery: servers {}{}, stream {}, subjects {}.>", fmt::join(shown, ","),
            settings.tls ? " (TLS required)" : "", settings.stream, settings.subject_prefix);
  // Filled from settings before they are moved into the client below; the members not set here
  // keep the defaults of Timing.
  Timing timing;
  timing.connect = settings.connect_timeout;
  timing.wait = settings.ack_wait;
  timing.retry_max = settings.retry_max;
  return std::make_unique<JetStreamClient>(std::move(settings), std::move(version), timing);
}

}  // namespace evr::fleet
