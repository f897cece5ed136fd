#include "reporter/reporter.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <random>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/json.h"
#include "core/mutex.h"

namespace evr::reporter {

std::string DefaultDSN() {
  const char* v = std::getenv(kDSNEnv);
  return v ? std::string(v) : std::string(kDefaultDSN);
}

// ---------------------------------------------------------------------------
// DSN

namespace {

Error DSNError(std::string_view reason) { return Error::New(fmt::format("invalid DSN: {}", reason)); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

Error DSN::Parse(std::string_view text, DSN* out) {
  // The key is a credential: messages name the faulty part, never the text.
  DSN d;
  size_t p = text.find("://");
  if (p == std::string_view::npos) return DSNError("missing scheme");
  d.scheme = std::string(text.substr(0, p));
  if (d.scheme != "http" && d.scheme != "https") return DSNError(fmt::format("unsupported scheme {:?}", d.scheme));
  std::string_view rest = text.substr(p + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return DSNError("query or fragment not allowed");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return DSNError("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  size_t colon = userinfo.find(':');
  d.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) d.secret = std::string(userinfo.substr(colon + 1));
  if (d.public_key.empty()) return DSNError("missing public key");
  if (hostport.empty()) return DSNError("missing host");
  std::string_view host = hostport, port;
  if (hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return DSNError("unterminated IPv6 host");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return DSNError("malformed host");
      port = after.substr(1);
      if (port.empty()) return DSNError("empty port");
    }
  } else {
    size_t c = hostport.rfind(':');
    if (c != std::string_view::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c + 1);
      if (port.empty()) return DSNError("empty port");
    }
  }
  if (host.empty() || host == "[]") return DSNError("missing host");
  for (unsigned char c : host) {
    if (std::isspace(c) || c < 0x20 || c == '/' || c == '\\') return DSNError("malformed host");
  }
  d.host = std::string(host);
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5) return DSNError("port is not a number");
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return DSNError("port out of range");
    d.port = n;
  }
  if (path.empty() || path == "/") return DSNError("missing project id");
  size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return DSNError("missing project id");
  if (!AllDigits(d.project_id)) return DSNError("project id is not a number");
  for (unsigned char c : d.path) {
    if (std::isspace(c) || c < 0x20) return DSNError("malformed path");
  }
  *out = std::move(d);
  return {};
}

std::string DSN::EnvelopeURL() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += ":" + std::to_string(port);
  url += path + "/api/" + project_id + "/envelope/";
  return url;
}

std::string DSN::AuthHeader() const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSDKName,
                              kBuildVersion, public_key);
  if (!secret.empty()) h += ", sentry_secret=" + secret;
  return h;
}

// ---------------------------------------------------------------------------
// Stacks, ids, times

std::vector<Frame> ParseStackText(std::string_view stack) {
  // Innermost first in the text; reversed at the end.
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos < stack.size()) {
    size_t nl = stack.find('\n', pos);
    std::string_view fn = stack.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? stack.size() : nl + 1;
    if (fn.empty()) continue;
    Frame f;
    f.function = std::string(fn);
    if (pos < stack.size() && stack[pos] == '\t') {
      size_t end = stack.find('\n', pos);
      std::string_view loc = stack.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
      pos = end == std::string_view::npos ? stack.size() : end + 1;
      size_t colon = loc.rfind(':');
      std::string_view file = loc, line;
      if (colon != std::string_view::npos) {
        file = loc.substr(0, colon);
        line = loc.substr(colon + 1);
      }
      if (file != "??") f.filename = std::string(file);
      if (AllDigits(line) && line.size() < 10) f.lineno = std::stoi(std::string(line));
    }
    frames.push_back(std::move(f));
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::vector<Frame> CurrentFrames(int skip, int max_frames) {
  return ParseStackText(QuickStack(skip + 1, max_frames));
}

namespace {

// Fills out with n bytes from the kernel's random source: getrandom, else
// /dev/urandom. Where neither answers (a kernel without getrandom and no
// /dev), a generator seeded with all of its state from random_device, the
// time and the process id stands in.
void RandomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < n) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r > 0) {
          got += static_cast<size_t>(r);
        } else if (r == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(fd);
    }
  }
  if (got < n) {
    static std::mutex mu;
    static std::mt19937_64 rng = [] {
      std::random_device rd;
      std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd(),
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                        static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()),
                        static_cast<unsigned>(::getpid())};
      return std::mt19937_64(seq);
    }();
    std::lock_guard lk(mu);
    for (; got < n; ++got) out[got] = static_cast<unsigned char>(rng());
  }
}

}  // namespace

// 128 fresh random bits per id, so ids of different processes and hosts do
// not collide (a generator seeded once per process would give each process's
// first id one of only as many values as its seed has).
std::string NewEventID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    id[2 * i] = kHex[b[i] >> 4];
    id[2 * i + 1] = kHex[b[i] & 0x0f];
  }
  return id;
}

std::string RFC3339UTC(SysTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", std::string_view(buf, n), ms);
}

namespace {

double EpochSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::duration<double>>(t.time_since_epoch()).count();
}

// Tag values longer than the service accepts are cut (on a UTF-8 boundary).
std::string_view TagValue(std::string_view v) {
  constexpr size_t kMax = 200;
  if (v.size() <= kMax) return v;
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
  return v.substr(0, n);
}

void WriteFrames(JSONWriter& w, const std::vector<Frame>& frames) {
  w.Key("frames");
  w.BeginArray();
  for (const auto& f : frames) {
    w.BeginObject();
    w.Key("function");
    w.String(f.function.empty() ? "??" : f.function);
    if (!f.filename.empty()) {
      w.Key("filename");
      w.String(f.filename);
    }
    if (f.lineno > 0) {
      w.Key("lineno");
      w.Int(f.lineno);
    }
    if (f.instruction_addr != 0) {
      w.Key("instruction_addr");
      w.String(fmt::format("0x{:x}", f.instruction_addr));
    }
    w.EndObject();
  }
  w.EndArray();
}

void WriteMembers(JSONWriter& w, const std::vector<std::pair<std::string, std::string>>& members) {
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
}

void WriteTags(JSONWriter& w, const std::map<std::string, std::string>& tags) {
  w.BeginObject();
  for (const auto& [k, v] : tags) {
    w.Key(k);
    w.String(TagValue(v));
  }
  w.EndObject();
}

void WriteSDK(JSONWriter& w) {
  w.BeginObject();
  w.Key("name");
  w.String(kSDKName);
  w.Key("version");
  w.String(kBuildVersion);
  w.EndObject();
}

std::string Envelope(const std::string& event_id, const char* type, const std::string& payload, SysTime now) {
  JSONWriter h;
  h.BeginObject();
  h.Key("event_id");
  h.String(event_id);
  h.Key("sent_at");
  h.String(RFC3339UTC(now));
  h.Key("sdk");
  WriteSDK(h);
  h.EndObject();
  std::string out = h.Take();
  out += fmt::format("\n{{\"type\":\"{}\",\"length\":{}}}\n", type, payload.size());
  out += payload;
  out += '\n';
  return out;
}

constexpr size_t kMaxEventBytes = 1 << 20;

std::string EncodeEventPayload(const Event& ev, const ClientOptions& o) {
  JSONWriter w;
  w.BeginObject();
  w.Key("event_id");
  w.String(ev.event_id);
  w.Key("timestamp");
  w.Double(EpochSeconds(ev.timestamp));
  w.Key("platform");
  w.String("native");
  w.Key("level");
  w.String(ev.level);
  if (!ev.logger.empty()) {
    w.Key("logger");
    w.String(ev.logger);
  }
  if (!o.release.empty()) {
    w.Key("release");
    w.String(o.release);
  }
  if (!o.environment.empty()) {
    w.Key("environment");
    w.String(o.environment);
  }
  if (!o.server_name.empty()) {
    w.Key("server_name");
    w.String(o.server_name);
  }
  w.Key("sdk");
  WriteSDK(w);
  if (!ev.message.empty()) {
    w.Key("message");
    w.String(ev.message);
  }
  if (!ev.tags.empty()) {
    w.Key("tags");
    WriteTags(w, ev.tags);
  }
  if (!ev.user.Empty()) {
    w.Key("user");
    w.BeginObject();
    auto member = [&](const char* k, const std::string& v) {
      if (v.empty()) return;
      w.Key(k);
      w.String(v);
    };
    member("id", ev.user.id);
    member("username", ev.user.username);
    member("email", ev.user.email);
    member("ip_address", ev.user.ip_address);
    w.EndObject();
  }
  if (!ev.contexts.empty()) {
    w.Key("contexts");
    w.BeginObject();
    for (const auto& [name, members] : ev.contexts) {
      w.Key(name);
      WriteMembers(w, members);
    }
    w.EndObject();
  }
  if (!ev.extra.empty()) {
    w.Key("extra");
    WriteMembers(w, ev.extra);
  }
  if (!ev.breadcrumbs.empty()) {
    w.Key("breadcrumbs");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    for (const auto& b : ev.breadcrumbs) {
      w.BeginObject();
      w.Key("timestamp");
      w.Double(EpochSeconds(b.timestamp));
      w.Key("type");
      w.String(b.type);
      if (!b.category.empty()) {
        w.Key("category");
        w.String(b.category);
      }
      w.Key("message");
      w.String(b.message);
      w.Key("level");
      w.String(b.level);
      if (!b.data.empty()) {
        w.Key("data");
        WriteMembers(w, b.data);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  if (!ev.exceptions.empty()) {
    w.Key("exception");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    for (const auto& x : ev.exceptions) {
      w.BeginObject();
      w.Key("type");
      w.String(x.type);
      w.Key("value");
      w.String(x.value);
      w.Key("mechanism");
      w.BeginObject();
      w.Key("type");
      w.String(x.mechanism.empty() ? "generic" : x.mechanism);
      w.Key("handled");
      w.Bool(x.handled);
      w.EndObject();
      if (!x.frames.empty()) {
        w.Key("stacktrace");
        w.BeginObject();
        WriteFrames(w, x.frames);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  if (!ev.thread_frames.empty()) {
    w.Key("threads");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    w.BeginObject();
    w.Key("current");
    w.Bool(true);
    w.Key("stacktrace");
    w.BeginObject();
    WriteFrames(w, ev.thread_frames);
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string HexID(size_t hex_digits) {
  std::string id = NewEventID();
  return id.substr(0, hex_digits);
}

// Case-insensitive header name match; returns the trimmed value.
bool HeaderValue(std::string_view line, std::string_view name, std::string* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  *value = std::string(v);
  return true;
}

std::once_flag g_curl_once;

}  // namespace

// ---------------------------------------------------------------------------
// Client

struct Client::Impl {
  Mutex mu;
  CondVar cv;       // wakes the sender
  CondVar idle_cv;  // wakes Flush
  std::deque<std::pair<std::string, const char*>> queue EVR_GUARDED_BY(mu);
  size_t pending EVR_GUARDED_BY(mu) = 0;  // queued + being sent
  bool stopping EVR_GUARDED_BY(mu) = false;
  std::thread sender EVR_GUARDED_BY(mu);
  std::map<std::string, SysTime> limits EVR_GUARDED_BY(mu);  // category ("" = all) -> until
  std::map<std::string, std::string> tags EVR_GUARDED_BY(mu);
  TransportStats stats EVR_GUARDED_BY(mu);
  std::mt19937_64 rng EVR_GUARDED_BY(mu){std::random_device{}()};
  std::atomic<bool> abort{false};
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}

Error Client::New(ClientOptions opts, std::shared_ptr<Client>* out) {
  DSN dsn;
  bool has = !opts.dsn.empty();
  if (has) {
    if (Error err = DSN::Parse(opts.dsn, &dsn)) return err;
  }
  if (opts.max_breadcrumbs < 0) opts.max_breadcrumbs = 0;
  if (opts.max_breadcrumbs > 100) opts.max_breadcrumbs = 100;
  if (opts.queue_size < 1) opts.queue_size = 1;
  if (opts.send_timeout <= Duration::zero()) opts.send_timeout = std::chrono::seconds(5);
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  c->dsn_ = dsn;
  c->has_dsn_ = has;
  if (has) {
    c->url_ = dsn.EnvelopeURL();
    c->auth_ = "X-Sentry-Auth: " + dsn.AuthHeader();
  }
  *out = std::move(c);
  return {};
}

Client::~Client() { Close(); }

void Client::Close() {
  std::thread t;
  {
    MutexLock lk(impl_->mu);
    impl_->stopping = true;
    impl_->abort = true;
    t = std::move(impl_->sender);
    impl_->queue.clear();
  }
  impl_->cv.NotifyAll();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // cannot join oneself; the loop ends on stopping
    } else {
      t.join();
    }
  }
  MutexLock lk(impl_->mu);
  impl_->pending = 0;
  impl_->idle_cv.NotifyAll();
}

SysTime Client::Now() const { return opts_.clock ? opts_.clock->Now() : SystemClock().Now(); }

void Client::SetTag(const std::string& key, const std::string& value) {
  MutexLock lk(impl_->mu);
  impl_->tags[key] = value;
}

TransportStats Client::Stats() const {
  MutexLock lk(impl_->mu);
  return impl_->stats;
}

std::string Client::EncodeEvent(Event& ev) {
  if (ev.event_id.empty()) ev.event_id = NewEventID();
  if (ev.timestamp == SysTime{}) ev.timestamp = Now();
  if (ev.level.empty()) ev.level = "error";
  {
    MutexLock lk(impl_->mu);
    for (const auto& [k, v] : impl_->tags) ev.tags.try_emplace(k, v);
  }
  if (ev.breadcrumbs.size() > static_cast<size_t>(opts_.max_breadcrumbs)) {
    ev.breadcrumbs.erase(ev.breadcrumbs.begin(),
                         ev.breadcrumbs.end() - static_cast<std::ptrdiff_t>(opts_.max_breadcrumbs));
  }
  std::string payload = EncodeEventPayload(ev, opts_);
  if (payload.size() > kMaxEventBytes) {
    // Too large for one item: keep what identifies the fault.
    ev.breadcrumbs.clear();
    ev.extra.clear();
    ev.thread_frames.clear();
    if (ev.message.size() > 8192) ev.message.resize(8192);
    for (auto& x : ev.exceptions) {
      if (x.value.size() > 8192) x.value.resize(8192);
    }
    payload = EncodeEventPayload(ev, opts_);
  }
  return Envelope(ev.event_id, "event", payload, Now());
}

std::string Client::CaptureEvent(Event ev) {
  if (!has_dsn_) return "";
  if (opts_.attach_stacktrace && ev.exceptions.empty() && ev.thread_frames.empty()) {
    ev.thread_frames = CurrentFrames(1);
  }
  if (opts_.before_send && !opts_.before_send(ev)) return "";
  if (RateLimited("error", Now())) {
    MutexLock lk(impl_->mu);
    ++impl_->stats.rate_limited;
    return "";
  }
  std::string env = EncodeEvent(ev);
  if (!Submit(std::move(env), "error")) return "";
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
  base.exceptions.push_back(std::move(x));
  if (base.level.empty()) base.level = "error";
  return CaptureEvent(std::move(base));
}

Transaction Client::StartTransaction(std::string name, std::string op) {
  Transaction tx;
  tx.client_ = shared_from_this();
  tx.name_ = std::move(name);
  tx.op_ = std::move(op);
  tx.start_ = Now();
  tx.trace_id_ = HexID(32);
  tx.span_id_ = HexID(16);
  if (opts_.enable_tracing && opts_.traces_sample_rate > 0) {
    MutexLock lk(impl_->mu);
    double draw = std::uniform_real_distribution<double>(0.0, 1.0)(impl_->rng);
    tx.sampled_ = draw < opts_.traces_sample_rate;
  }
  return tx;
}

void Transaction::Finish(std::string status) {
  if (finished_ || !client_) return;
  finished_ = true;
  if (sampled_) client_->FinishTransaction(*this, status);
}

void Client::FinishTransaction(Transaction& tx, const std::string& status) {
  if (!has_dsn_) return;
  SysTime end = Now();
  if (end < tx.start_) end = tx.start_;
  if (RateLimited("transaction", end)) {
    MutexLock lk(impl_->mu);
    ++impl_->stats.rate_limited;
    return;
  }
  std::map<std::string, std::string> tags = tx.tags_;
  {
    MutexLock lk(impl_->mu);
    for (const auto& [k, v] : impl_->tags) tags.try_emplace(k, v);
  }
  std::string id = NewEventID();
  JSONWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("transaction");
  w.Key("event_id");
  w.String(id);
  w.Key("transaction");
  w.String(tx.name_);
  w.Key("start_timestamp");
  w.Double(EpochSeconds(tx.start_));
  w.Key("timestamp");
  w.Double(EpochSeconds(end));
  w.Key("platform");
  w.String("native");
  if (!opts_.release.empty()) {
    w.Key("release");
    w.String(opts_.release);
  }
  if (!opts_.environment.empty()) {
    w.Key("environment");
    w.String(opts_.environment);
  }
  w.Key("sdk");
  WriteSDK(w);
  w.Key("contexts");
  w.BeginObject();
  w.Key("trace");
  w.BeginObject();
  w.Key("trace_id");
  w.String(tx.trace_id_);
  w.Key("span_id");
  w.String(tx.span_id_);
  w.Key("op");
  w.String(tx.op_);
  w.Key("status");
  w.String(status);
  if (!tx.data_.empty()) {
    w.Key("data");
    WriteMembers(w, tx.data_);
  }
  w.EndObject();
  w.EndObject();
  if (!tags.empty()) {
    w.Key("tags");
    WriteTags(w, tags);
  }
  if (!tx.data_.empty()) {
    w.Key("extra");
    WriteMembers(w, tx.data_);
  }
  w.Key("spans");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  Submit(Envelope(id, "transaction", w.str(), end), "transaction");
}

bool Client::Submit(std::string envelope, const char* category) {
  if (opts_.synchronous) return SendNow(envelope, category);
  {
    MutexLock lk(impl_->mu);
    if (impl_->stopping) return false;
    if (impl_->queue.size() >= opts_.queue_size) {
      ++impl_->stats.queue_full;
      return false;
    }
    impl_->queue.emplace_back(std::move(envelope), category);
    ++impl_->pending;
    if (!impl_->sender.joinable()) impl_->sender = std::thread([this] { SenderLoop(); });
  }
  impl_->cv.NotifyOne();
  return true;
}

void Client::SenderLoop() {
  MutexLock lk(impl_->mu);
  for (;;) {
    while (!impl_->stopping && impl_->queue.empty()) impl_->cv.Wait(impl_->mu);
    if (impl_->stopping) return;
    auto item = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    lk.Unlock();
    SendNow(item.first, item.second);
    lk.Lock();
    if (impl_->pending > 0) --impl_->pending;
    if (impl_->pending == 0) impl_->idle_cv.NotifyAll();
  }
}

bool Client::Flush(Duration timeout) {
  const auto deadline = DeadlineAfter(timeout);
  MutexLock lk(impl_->mu);
  while (impl_->pending != 0) {
    if (!impl_->idle_cv.WaitUntil(impl_->mu, deadline)) return impl_->pending == 0;
  }
  return true;
}

namespace {
bool LimitedAt(const std::map<std::string, SysTime>& limits, const std::string& category, SysTime now) {
  auto it = limits.find(category);
  return it != limits.end() && now < it->second;
}
}  // namespace

bool Client::RateLimited(const char* category, SysTime now) {
  MutexLock lk(impl_->mu);
  if (LimitedAt(impl_->limits, "", now) || LimitedAt(impl_->limits, category, now)) return true;
  // Events count in the "error" and the "default" category alike.
  return std::string_view(category) == "error" && LimitedAt(impl_->limits, "default", now);
}

void ApplyRateLimitHeaders(long status, std::string_view retry_after, std::string_view rate_limits, SysTime now,
                           std::map<std::string, SysTime>* limits) {
  auto until = [&](double secs) {
    if (!(secs >= 0) || secs > 86400 * 7) secs = 60;
    return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
  };
  auto extend = [&](std::string_view cat, SysTime t) {
    auto& cur = (*limits)[std::string(cat)];
    if (cur < t) cur = t;
  };
  auto seconds = [](std::string_view text, double* out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text.size() > 32) return false;
    std::string t(text);
    char* end = nullptr;
    *out = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size();
  };
  if (!rate_limits.empty()) {
    size_t pos = 0;
    while (pos <= rate_limits.size()) {
      size_t comma = rate_limits.find(',', pos);
      std::string_view entry = rate_limits.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      pos = comma == std::string_view::npos ? rate_limits.size() + 1 : comma + 1;
      size_t c1 = entry.find(':');
      double secs = 0;
      if (!seconds(entry.substr(0, c1), &secs)) continue;
      std::string_view cats;
      if (c1 != std::string_view::npos) {
        size_t c2 = entry.find(':', c1 + 1);
        cats = entry.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
      }
      SysTime t = until(secs);
      if (cats.empty()) {
        extend("", t);
        continue;
      }
      size_t cp = 0;
      while (cp <= cats.size()) {
        size_t semi = cats.find(';', cp);
        std::string_view cat = cats.substr(cp, semi == std::string_view::npos ? std::string_view::npos : semi - cp);
        cp = semi == std::string_view::npos ? cats.size() + 1 : semi + 1;
        if (!cat.empty()) extend(cat, t);
      }
    }
    return;
  }
  if (status == 429) {
    double secs = 60;
    if (!retry_after.empty() && !seconds(retry_after, &secs)) secs = 60;  // an HTTP date
    extend("", until(secs));
  }
}

void Client::ApplyRateLimits(long status, const std::string& retry_after, const std::string& limits, SysTime now) {
  MutexLock lk(impl_->mu);
  ApplyRateLimitHeaders(status, retry_after, limits, now, &impl_->limits);
}

namespace {

struct Response {
  std::string retry_after;
  std::string limits;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  std::string v;
  if (HeaderValue(line, "retry-after", &v)) r->retry_after = v;
  if (HeaderValue(line, "x-sentry-rate-limits", &v)) r->limits = v;
  return size * n;
}

size_t OnBody(char*, size_t size, size_t n, void*) { return size * n; }

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

bool Client::SendNow(const std::string& envelope, const char* category) {
  if (RateLimited(category, Now())) {
    MutexLock lk(impl_->mu);
    ++impl_->stats.rate_limited;
    return false;
  }
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) {
    MutexLock lk(impl_->mu);
    ++impl_->stats.failed;
    return false;
  }
  Response resp;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, auth_.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, "Expect:");
  const long timeout_ms =
      std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.send_timeout).count()));
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &impl_->abort);
  if (!opts_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string(kSDKName) + "/" + kBuildVersion).c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc == CURLE_OK) ApplyRateLimits(status, resp.retry_after, resp.limits, Now());
  bool ok = rc == CURLE_OK && status >= 200 && status < 300;
  MutexLock lk(impl_->mu);
  if (ok) {
    ++impl_->stats.sent;
  } else {
    ++impl_->stats.failed;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Process-wide state

namespace {

Mutex g_mu;
std::shared_ptr<Client> g_current EVR_GUARDED_BY(g_mu);
std::atomic<bool> g_enabled{false};
std::atomic<int64_t> g_flush_ns{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

}  // namespace

Error Init(ClientOptions opts, Duration flush_timeout) {
  std::shared_ptr<Client> c;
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
    c->Flush(Duration(g_flush_ns.load()));
  }
  WriteAll(2, text + "\n" + stack);
  if (stack.empty() || stack.back() != '\n') WriteAll(2, "\n");
  std::_Exit(2);
}

}  // namespace evr::reporter
