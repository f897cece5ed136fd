#include "fleet/jetstream.h"

#include <netdb.h>
#include <nats/nats.h>

#include <set>

#include <fmt/format.h>

#include "api/client.h"
#include "api/correlation.h"
#include "api/packages/packages.h"
#include "core/fault.h"
#include "logger/logger.h"

namespace evr::fleet {

using logger::S;

std::string_view CauseLabel(Cause c) {
  switch (c) {
    case Cause::kURL: return "url";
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

Counters& ProcessCounters() {
  static Counters c;
  return c;
}

namespace {

int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The library's text for the last failure of this thread, or the status text.
std::string NatsText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') return last;
  return natsStatus_GetText(s);
}

// The host part of a URL that CheckServerURL accepted.
std::string HostOf(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

bool Resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

struct Failure {
  Cause cause = Cause::kOther;
  std::string text;
};

// The log lines of failures: the first of a cause, and the same cause again
// only after log_every; one line when deliveries resume. Publisher thread only.
class FailureLog {
 public:
  explicit FailureLog(Duration every) : every_(every) {}
  void Fail(const std::string& server, const Failure& f, int64_t kept) {
    ProcessCounters().Failures[static_cast<size_t>(f.cause)].fetch_add(1, std::memory_order_relaxed);
    ++failed_;
    const auto now = std::chrono::steady_clock::now();
    if (f.cause == last_ && now - logged_ < every_) return;
    last_ = f.cause;
    logged_ = now;
    S().Errorf("nats delivery to {} failed ({}): {}; {} payloads kept in the outbox", server, CauseLabel(f.cause),
               f.text, kept);
  }
  void Ok(const std::string& server) {
    if (failed_ == 0) return;
    S().Infof("nats delivery to {} resumed after {} failed attempts", server, failed_);
    failed_ = 0;
    last_ = Cause::kCount;
  }

 private:
  const Duration every_;
  Cause last_ = Cause::kCount;
  std::chrono::steady_clock::time_point logged_{};
  uint64_t failed_ = 0;
};

void OnDisconnected(natsConnection*, void*) { ProcessCounters().Connected.store(0, std::memory_order_relaxed); }
void OnReconnected(natsConnection*, void*) { ProcessCounters().Connected.store(1, std::memory_order_relaxed); }

}  // namespace

struct JetStreamClient::Conn {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool stream_ready = false;
  ~Conn() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    if (opts != nullptr) natsOptions_Destroy(opts);
    ProcessCounters().Connected.store(0, std::memory_order_relaxed);
  }
  std::string Server() const {
    char buf[256] = {};
    if (nc == nullptr || natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK || buf[0] == '\0') return "";
    return RedactURL(buf);
  }
};

JetStreamClient::JetStreamClient(Settings settings, std::string agent_version, Timing timing)
    : settings_(std::move(settings)), agent_version_(std::move(agent_version)), timing_(timing) {}

JetStreamClient::~JetStreamClient() { (void)Stop(); }

Error JetStreamClient::Start() {
  std::vector<std::string> problems;
  auto o = Outbox::Open(settings_.outbox_dir, settings_.outbox_max, problems);
  for (const std::string& p : problems) S().Errorf("nats outbox: {}", p);
  if (!o.ok()) return o.error();
  outbox_ = std::move(*o);
  const Outbox::Totals t = outbox_->Sizes();
  if (t.payloads > 0) S().Infof("nats outbox holds {} payloads ({} bytes) from before; publishing them first", t.payloads, t.bytes);
  Counters& c = ProcessCounters();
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
  if (!outbox_) return Error::New("nats client is not started");
  // The request body of the HTTPS client for the same payload.
  std::string body = api::Request{agent_version_, method, std::string(payload_json), api::kProtocolVersion}.Encode();
  auto added = outbox_->Add(method, std::move(body), NowMs(), delivery.id);
  Counters& c = ProcessCounters();
  if (!added.ok()) {
    c.Failures[static_cast<size_t>(Cause::kOutbox)].fetch_add(1, std::memory_order_relaxed);
    return added.error();
  }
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
  MutexLock lk(mu_);
  pending_ = true;
  wake_.NotifyAll();
  return {};
}

Error JetStreamClient::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  if (publisher_.joinable()) publisher_.join();
  ProcessCounters().Active.store(0, std::memory_order_relaxed);
  if (outbox_) {
    const Outbox::Totals t = outbox_->Sizes();
    if (t.payloads > 0) {
      S().Warnf("nats outbox keeps {} unacknowledged payloads ({} bytes) for the next start", t.payloads, t.bytes);
    }
  }
  return {};
}

void JetStreamClient::Publisher() {
  Counters& c = ProcessCounters();
  FailureLog log(timing_.log_every);
  std::string servers;
  for (const std::string& s : settings_.servers) servers += (servers.empty() ? "" : ",") + RedactURL(s);
  if (servers.empty()) servers = "(no server)";
  std::vector<std::string> subjects;
  for (const char* m : {api::kMethodEventRelayLog, api::kMethodServerStats, api::kMethodCgroupAccountingStats}) {
    subjects.push_back(Subject(settings_.subject_prefix, m, settings_.host));
  }
  std::unique_ptr<Conn> conn;
  std::string warned;  // the last stream configuration warned about
  std::set<uint64_t> attempted;  // payloads published at least once by this process
  Duration backoff = timing_.retry_min;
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
  // retry_max. While stopping, retries go on until the stop budget is spent
  // (a cluster electing a new leader answers again within it).
  const auto failed = [&](const std::string& server, const Failure& f) {
    log.Fail(server, f, outbox_->Sizes().payloads);
    if (!stopping()) {
      if (!pause(backoff)) {
        backoff = std::min(backoff * 2, timing_.retry_max);
        return true;
      }
      (void)stopping();  // sets the stop deadline
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= *stop_deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(backoff, *stop_deadline - now));
    backoff = std::min(backoff * 2, timing_.retry_max);
    return true;
  };

  while (true) {
    const bool stop = stopping();
    std::optional<Outbox::Entry> front = outbox_->Front();
    if (stop && (!front || std::chrono::steady_clock::now() >= *stop_deadline)) break;
    if (!front) {
      MutexLock lk(mu_);
      while (!pending_ && !stopping_) wake_.WaitUntil(mu_, DeadlineAfter(std::chrono::seconds(1)));
      pending_ = false;
      continue;
    }

    if (conn && natsConnection_Status(conn->nc) == NATS_CONN_STATUS_CLOSED) conn.reset();
    if (!conn) {
      Failure f;
      if (!settings_.url_error.empty()) {
        if (!failed(servers, {Cause::kURL, settings_.url_error})) break;
        continue;
      }
      auto n = std::make_unique<Conn>();
      natsStatus s = natsOptions_Create(&n->opts);
      std::vector<const char*> urls;
      for (const std::string& u : settings_.servers) urls.push_back(u.c_str());
      if (s == NATS_OK) s = natsOptions_SetServers(n->opts, urls.data(), static_cast<int>(urls.size()));
      if (s != NATS_OK) {
        if (!failed(servers, {Cause::kURL, "the client refused the server list: " + NatsText(s)})) break;
        continue;
      }
      (void)natsOptions_SetName(n->opts, "eventrelay");
      (void)natsOptions_SetTimeout(n->opts, Ms(timing_.connect));
      (void)natsOptions_SetMaxReconnect(n->opts, -1);
      (void)natsOptions_SetReconnectWait(n->opts, 250);
      (void)natsOptions_SetDisconnectedCB(n->opts, OnDisconnected, nullptr);
      (void)natsOptions_SetReconnectedCB(n->opts, OnReconnected, nullptr);
      if (!settings_.creds.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(n->opts, settings_.creds.c_str(), nullptr);
        if (s != NATS_OK) {
          if (!failed(servers, {Cause::kAuth, "credentials file " + settings_.creds + ": " + NatsText(s)})) break;
          continue;
        }
      }
      if (!settings_.ca.empty()) {
        s = natsOptions_LoadCATrustedCertificates(n->opts, settings_.ca.c_str());
        if (s != NATS_OK) {
          if (!failed(servers, {Cause::kTLS, "CA file " + settings_.ca + ": " + NatsText(s)})) break;
          continue;
        }
      }
      s = natsConnection_Connect(&n->nc, n->opts);
      if (s != NATS_OK) {
        const std::string text = NatsText(s);
        n->nc = nullptr;
        if (s == NATS_SSL_ERROR || s == NATS_SECURE_CONNECTION_WANTED || s == NATS_SECURE_CONNECTION_REQUIRED) {
          f = {Cause::kTLS, "TLS handshake failed (is the server's certificate trusted?): " + text};
        } else if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED) {
          f = {Cause::kAuth, "authentication refused: " + text};
        } else if (s == NATS_TIMEOUT) {
          f = {Cause::kTimeout, "no answer within " + std::to_string(Ms(timing_.connect)) + " ms: " + text};
        } else if (s == NATS_NO_SERVER) {
          bool any = false;
          for (const std::string& u : settings_.servers) any = any || Resolves(HostOf(u));
          f = any ? Failure{Cause::kRefused, "connection refused: " + text}
                  : Failure{Cause::kUnknownHost, "unknown host: no server host name resolves"};
        } else {
          f = {Cause::kOther, text};
        }
        if (!failed(servers, f)) break;
        continue;
      }
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = Ms(timing_.wait);
      s = natsConnection_JetStream(&n->js, n->nc, &jo);
      if (s != NATS_OK) {
        if (!failed(servers, {Cause::kOther, "JetStream context: " + NatsText(s)})) break;
        continue;
      }
      c.Connected.store(1, std::memory_order_relaxed);
      conn = std::move(n);
    }
    const std::string server = conn->Server().empty() ? servers : conn->Server();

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
        for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) have.emplace_back(si->Config->Subjects[i]);
        for (const std::string& subj : subjects) {
          bool taken = false;
          for (const std::string& h : have) taken = taken || FilterTakes(h, subj);
          if (!taken) missing.push_back(subj);
        }
        jsStreamInfo_Destroy(si);
        // Said once per stream configuration, not on every check.
        std::string warning = fmt::format("{}|{}", fmt::join(missing, ","), fmt::join(have, ","));
        if (!missing.empty() && warning != warned) {
          warned = std::move(warning);
          S().Warnf("nats stream {} on {} does not take the subjects {} (its subjects: {}); publishes to them will fail",
                    settings_.stream, server, fmt::join(missing, ", "), fmt::join(have, ", "));
        }
        conn->stream_ready = true;
      } else if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const std::string all = settings_.subject_prefix + ".>";
        const char* subj[] = {all.c_str()};
        cfg.Name = settings_.stream.c_str();
        cfg.Subjects = subj;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = settings_.replicas;
        cfg.Duplicates = settings_.duplicate_window.count();
        si = nullptr;
        jerr = static_cast<jsErrCode>(0);
        s = js_AddStream(&si, conn->js, &cfg, &jo, &jerr);
        if (s == NATS_OK) {
          jsStreamInfo_Destroy(si);
          S().Infof("created nats stream {} on {}: subjects {}, file storage, {} replicas, duplicate window {}s",
                    settings_.stream, server, all, settings_.replicas,
                    std::chrono::duration_cast<std::chrono::seconds>(settings_.duplicate_window).count());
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
      } else {
        f = {Cause::kStream, "stream " + settings_.stream + ": " + NatsText(s)};
      }
      if (!conn->stream_ready) {
        if (!failed(server, f)) break;
        continue;
      }
    }

    auto payload = outbox_->Read(*front);
    if (!payload.ok()) {
      // Dropped for the bound meanwhile, or unreadable: either way it can't go.
      if (outbox_->Front() && outbox_->Front()->seq == front->seq) {
        S().Errorf("nats outbox: removing an unreadable payload: {}", payload.error());
        c.Failures[static_cast<size_t>(Cause::kOutbox)].fetch_add(1, std::memory_order_relaxed);
        outbox_->Remove(front->seq);
      }
      attempted.erase(front->seq);
      update_gauges();
      continue;
    }
    const std::string subject = Subject(settings_.subject_prefix, payload->method, settings_.host);
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload->body.data(),
                                  static_cast<int>(payload->body.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, kMethodHeader, payload->method.c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = payload->msg_id.c_str();
    po.MaxWait = Ms(timing_.wait);
    po.ExpectStream = settings_.stream.c_str();
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (attempted.count(front->seq) != 0 || front->from_earlier_process) c.Resent.fetch_add(1, std::memory_order_relaxed);
    attempted.insert(front->seq);
    c.Published.fetch_add(1, std::memory_order_relaxed);
    if (s == NATS_OK) s = js_PublishMsg(&ack, conn->js, msg, &po, &jerr);
    const std::string text = s == NATS_OK ? "" : NatsText(s);
    if (msg != nullptr) natsMsg_Destroy(msg);
    if (s == NATS_OK) {
      if (ack->Duplicate) c.Duplicates.fetch_add(1, std::memory_order_relaxed);
      jsPubAck_Destroy(ack);
      outbox_->Remove(front->seq);
      attempted.erase(front->seq);
      c.Acknowledged.fetch_add(1, std::memory_order_relaxed);
      update_gauges();
      log.Ok(server);
      backoff = timing_.retry_min;
      continue;
    }
    Failure f;
    if (jerr == JSStreamMessageExceedsMaximumErr || s == NATS_MAX_PAYLOAD) {
      f = {Cause::kTooLarge, fmt::format("payload of {} bytes on {} is larger than the stream or server allows: {}",
                                         payload->body.size(), subject, text)};
    } else if (jerr == JSStreamStoreFailedErr || text.find("maximum") != std::string::npos) {
      f = {Cause::kStreamFull, "stream " + settings_.stream + " refused to store the payload: " + text};
    } else if (s == NATS_NO_RESPONDERS || jerr == JSStreamNotMatchErr || jerr == JSStreamNotFoundErr) {
      f = {Cause::kStream, "no stream " + settings_.stream + " answers for the subject " + subject +
                               " (missing, not taking it, or electing a leader): " + text};
      conn->stream_ready = false;
    } else if (s == NATS_TIMEOUT) {
      f = {Cause::kTimeout, "no acknowledgement within " + std::to_string(Ms(timing_.wait)) + " ms"};
    } else if (s == NATS_CONNECTION_CLOSED || s == NATS_CONNECTION_DISCONNECTED || s == NATS_IO_ERROR ||
               s == NATS_NOT_YET_CONNECTED || s == NATS_STALE_CONNECTION) {
      f = {Cause::kConnection, "connection lost: " + text};
    } else {
      f = {Cause::kOther, text};
    }
    if (!failed(server, f)) break;
  }
  conn.reset();
  update_gauges();
}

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
  S().Infof("using nats jetstream delivery: servers {}, stream {}, subjects {}.>", fmt::join(shown, ","),
            settings.stream, settings.subject_prefix);
  return std::make_unique<JetStreamClient>(std::move(settings), std::move(version));
}

}  // namespace evr::fleet
