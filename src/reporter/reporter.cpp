/*
 * Turns events and transactions into envelopes for a transport, and keeps the client that the
 * whole process shares. A captured event passes the before-send hook, then the rate limit check,
 * then encoding, and is submitted last; a sampled transaction takes the same path without the hook
 * once it is finished. The transport exists only if a DSN was given, and without one the captures
 * return early. One mutex guards a client's scope tags and random generator, another the pointer
 * to the current client.
 */
#include "reporter/reporter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <typeinfo>

#include "core/fault.h"
#include "core/fd.h"

namespace evr::reporter {

namespace {

// Items larger than this are cut down to what identifies the fault.
constexpr size_t kMaxEventBytes = 1 << 20;

std::string HexID(size_t hex_digits) {
  std::string id = NewEventID();
  return id.substr(0, hex_digits);
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  origin_.release = opts_.release;
  origin_.environment = opts_.environment;
  origin_.server_name = opts_.server_name;
}

Error Client::New(ClientOptions opts, std::shared_ptr<Client>* out) {
  DSN dsn;
  const bool has = !opts.dsn.empty();
  if (has) {
    if (Error err = DSN::Parse(opts.dsn, &dsn)) return err;
  }
  if (opts.max_breadcrumbs < 0) opts.max_breadcrumbs = 0;
  if (opts.max_breadcrumbs > 100) opts.max_breadcrumbs = 100;
  if (opts.queue_size < 1) opts.queue_size = 1;
  if (opts.send_timeout <= Duration::zero()) opts.send_timeout = std::chrono::seconds(5);
  // The options are moved into the client here, so the transport settings below have to be read
  // from c->opts_. The constructor is private, which rules out make_shared.
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  if (has) {
    TransportOptions t;
    t.url = dsn.EnvelopeURL();
    t.auth_header = "X-Sentry-Auth: " + dsn.AuthHeader();
    t.synchronous = c->opts_.synchronous;
    t.send_timeout = c->opts_.send_timeout;
    t.ca_file = c->opts_.ca_file;
    t.queue_size = c->opts_.queue_size;
    t.clock = c->opts_.clock;
    c->transport_ = std::make_unique<Transport>(std::move(t));
  }
  *out = std::move(c);
  return {};
}

Client::~Client() { Close(); }

void Client::Close() {
  if (transport_) transport_->Close();
}

bool Client::Flush(Duration timeout) { return transport_ ? transport_->Flush(timeout) : true; }

TransportStats Client::Stats() const { return transport_ ? transport_->Stats() : TransportStats{}; }

SysTime Client::Now() const { return opts_.clock ? opts_.clock->Now() : SystemClock().Now(); }

void Client::SetTag(const std::string& key, const std::string& value) {
  MutexLock lk(mu_);
  tags_[key] = value;
}

std::map<std::string, std::string> Client::WithScopeTags(std::map<std::string, std::string> tags) const {
  MutexLock lk(mu_);
  for (const auto& [k, v] : tags_) tags.try_emplace(k, v);
  return tags;
}

std::string Client::EncodeEvent(Event& ev) {
  if (ev.event_id.empty()) ev.event_id = NewEventID();
  if (ev.timestamp == SysTime{}) ev.timestamp = Now();
  if (ev.level.empty()) ev.level = "error";
  // Keys already present are kept, and CaptureEvent runs the hook before this, so tags set by the
  // hook also win over scope tags.
  ev.tags = WithScopeTags(std::move(ev.tags));
  // The oldest go first: with a limit of 10, a list of 13 loses its first 3. New holds the limit
  // within 0 to 100, so the cast never meets a negative number.
  if (ev.breadcrumbs.size() > static_cast<size_t>(opts_.max_breadcrumbs)) {
    ev.breadcrumbs.erase(ev.breadcrumbs.begin(),
                         ev.breadcrumbs.end() - static_cast<std::ptrdiff_t>(opts_.max_breadcrumbs));
  }
  std::string payload = EncodeEventPayload(ev, origin_);
  if (payload.size() > kMaxEventBytes) {
    // Too large for one item: keep what identifies the fault.
    ev.breadcrumbs.clear();
    ev.extra.clear();
    ev.thread_frames.clear();
    if (ev.message.size() > 8192) ev.message.resize(8192);
    for (auto& x : ev.exceptions) {
      if (x.value.size() > 8192) x.value.resize(8192);
    }
    payload = EncodeEventPayload(ev, origin_);
  }
  return Envelope(ev.event_id, "event", payload, Now());
}

std::string Client::CaptureEvent(Event ev) {
  if (!transport_) return "";
  if (opts_.attach_stacktrace && ev.exceptions.empty() && ev.thread_frames.empty()) {
    ev.thread_frames = CurrentFrames(1);
  }
  // The hook sees the event before a missing id or time is filled in and before scope tags are
  // merged.
  if (opts_.before_send && !opts_.before_send(ev)) return "";
  // Asked before encoding, so that a limited event is not encoded for nothing.
  if (transport_->DropIfLimited("error")) return "";
  std::string env = EncodeEvent(ev);
  if (!transport_->Submit(std::move(env), "error")) return "";
  return ev.event_id;
}

std::string Client::CaptureMessage(std::string message, std::string level) {
  Event ev;
  ev.message = std::move(message);
  ev.level = std::move(level);
  return CaptureEvent(std::move(ev));
}

std::string Client::CaptureException(std::string type, std::string value, std::vector<Frame> frames, bool handled,
                                     Event base) {
  ExceptionValue x;
  x.type = std::move(type);
  x.value = std::move(value);
  x.handled = handled;
  x.frames = std::move(frames);
  // Appended, so exceptions already in base stay ahead of this one. The list is then not empty,
  // which also keeps CaptureEvent from attaching the current stack.
  base.exceptions.push_back(std::move(x));
  if (base.level.empty()) base.level = "error";
  return CaptureEvent(std::move(base));
}

Transaction Client::StartTransaction(std::string name, std::string op) {
  Transaction tx;
  // Shared ownership keeps the client alive for as long as the transaction holds it.
  tx.client_ = shared_from_this();
  tx.name_ = std::move(name);
  tx.op_ = std::move(op);
  tx.start_ = Now();
  tx.trace_id_ = HexID(32);
  tx.span_id_ = HexID(16);
  if (opts_.enable_tracing && opts_.traces_sample_rate > 0) {
    MutexLock lk(mu_);
    double draw = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    // Draws stay below 1, so a rate of 1 keeps every transaction; at a rate of 0.25 a draw of 0.2
    // is kept and 0.3 is not.
    tx.sampled_ = draw < opts_.traces_sample_rate;
  }
  return tx;
}

void Transaction::Finish(std::string status) {
  // A default-made or moved-from transaction has no client, so finishing it does nothing.
  if (finished_ || !client_) return;
  finished_ = true;
  if (sampled_) client_->FinishTransaction(*this, status);
}

void Client::FinishTransaction(Transaction& tx, const std::string& status) {
  if (!transport_) return;
  SysTime end = Now();
  // The system clock can be set back while the operation runs; the span then gets zero length
  // instead of a negative one.
  if (end < tx.start_) end = tx.start_;
  if (transport_->DropIfLimited("transaction")) return;
  TransactionRecord r;
  r.event_id = NewEventID();
  r.name = tx.name_;
  r.op = tx.op_;
  r.trace_id = tx.trace_id_;
  r.span_id = tx.span_id_;
  r.status = status;
  r.start = tx.start_;
  r.end = end;
  r.tags = WithScopeTags(tx.tags_);
  r.data = tx.data_;
  transport_->Submit(Envelope(r.event_id, "transaction", EncodeTransactionPayload(r, origin_), end), "transaction");
}

// ---------------------------------------------------------------------------
// Process-wide state

namespace {

Mutex g_mu;
std::shared_ptr<Client> g_current EVR_GUARDED_BY(g_mu);
std::atomic<bool> g_enabled{false};
std::atomic<int64_t> g_flush_ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

}  // namespace

Error Init(ClientOptions opts, Duration flush_timeout) {
  std::shared_ptr<Client> c;
  // Nothing changes until the client exists, so an error leaves the flush timeout alone as well.
  if (Error err = Client::New(std::move(opts), &c)) return err;
  g_flush_ns = flush_timeout.count();
  SetCurrent(std::move(c));
  return {};
}

void SetCurrent(std::shared_ptr<Client> client) {
  MutexLock lk(g_mu);
  g_current = std::move(client);
}

std::shared_ptr<Client> Current() {
  MutexLock lk(g_mu);
  // The caller gets its own share, so the client stays valid after the lock is released even if
  // another thread replaces it.
  return g_current;
}

void Enable() { g_enabled = true; }
bool Enabled() { return g_enabled.load(); }

bool Flush() {
  if (!Enabled()) return false;
  auto c = Current();
  if (!c) return true;
  return c->Flush(Duration(g_flush_ns.load()));
}

void CapturePanic(std::exception_ptr fault) {
  if (!Enabled() || !fault) return;
  std::string text, stack, type;
  // Rethrowing gives access to the type behind the pointer. Fault has to be caught first, because
  // the std::exception handler would take it too and the stack it carries would be lost.
  try {
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    text = f.what();
    stack = f.Stack();
    type = "Fault";
  } catch (const std::exception& e) {
    text = e.what();
    stack = CurrentStack(1);
    type = Demangle(typeid(e).name());
  } catch (...) {
    text = "unknown fault";
    stack = CurrentStack(1);
    type = "unknown";
  }
  if (auto c = Current()) {
    Event ev;
    ev.level = "fatal";
    c->CaptureException(type, text, ParseStackText(stack), /*handled=*/false, std::move(ev));
    // The _Exit below runs no destructors or exit handlers, so queued reports have to go out here.
    c->Flush(Duration(g_flush_ns.load()));
  }
  (void)WriteAll(2, text + "\n" + stack);
  if (stack.empty() || stack.back() != '\n') (void)WriteAll(2, "\n");
  std::_Exit(2);
}

}  // namespace evr::reporter
