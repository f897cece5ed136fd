/*
 * Turns events and transactions into the JSON text a Sentry-kind service takes, and supplies the
 * ids, timestamps and stack frames that go into them. An encoder produces one payload, and
 * Envelope then puts a header line and an item line in front of it. Most optional parts are left
 * out when empty instead of being written blank. The only state kept between calls is the fallback
 * random generator, which a mutex guards.
 */
#include "reporter/event.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/json.h"
#include "core/version.h"
#include "reporter/dsn.h"

namespace evr::reporter {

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
    // Only a line with a leading tab belongs to the function just read; any other line starts the
    // next frame.
    if (pos < stack.size() && stack[pos] == '\t') {
      size_t end = stack.find('\n', pos);
      std::string_view loc = stack.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
      pos = end == std::string_view::npos ? stack.size() : end + 1;
      // Splitting at the last colon keeps a file name that has colons of its own whole.
      size_t colon = loc.rfind(':');
      std::string_view file = loc, line;
      if (colon != std::string_view::npos) {
        file = loc.substr(0, colon);
        line = loc.substr(colon + 1);
      }
      if (file != "??") f.filename = std::string(file);
      // Fewer than ten digits means at most 999999999, which fits an int, so stoi can't throw. Any
      // other text leaves the line number unset.
      if (!line.empty() && line.size() < 10 &&
          std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); })) {
        f.lineno = std::stoi(std::string(line));
      }
    }
    frames.push_back(std::move(f));
  }
  // Sentry's format lists the oldest call first and the newest last.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::vector<Frame> CurrentFrames(int skip, int max_frames) {
  // The extra one accounts for this function's own frame.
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
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got.
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // Bytes already received are kept; the next source fills only the rest.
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
    // The language makes the first initialization of a static run once even with several threads;
    // the mutex below is for the draws, since the generator itself has no locking.
    static std::mt19937_64 rng = [] {
      std::random_device rd;
      std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd(),
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                        static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()),
                        static_cast<unsigned>(::getpid())};
      return std::mt19937_64(seq);
    }();
    std::lock_guard lk(mu);
    // Each draw gives 64 bits, of which the cast keeps the lowest eight.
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
  // The high half of a byte comes first: 0xa7 becomes "a7". Sixteen bytes fill all 32 characters,
  // lower case and without dashes.
  for (size_t i = 0; i < sizeof b; ++i) {
    id[2 * i] = kHex[b[i] >> 4];
    id[2 * i + 1] = kHex[b[i] & 0x0f];
  }
  return id;
}

std::string RFC3339UTC(SysTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rounds down also before 1970, so the milliseconds are never negative: -0.25 s becomes
  // second -1 plus 750 ms.
  auto secs = floor<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm;
  // gmtime_r writes to the local tm, whereas gmtime shares one buffer between threads.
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
  // v[n] is the first byte to be cut. While it is a UTF-8 continuation byte the cut moves back:
  // for a three-byte character that starts at index 199, n goes from 200 to 199 and the whole
  // character is dropped. The result is a view into the caller's text.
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
      // Written as a hex string because many JSON readers hold numbers as doubles, which are exact
      // only up to 2^53.
      w.String(fmt::format("0x{:x}", f.instruction_addr));
    }
    w.EndObject();
  }
  w.EndArray();
}

// The values must already be encoded JSON, as they are written without quoting or escaping; plain
// text here would break the whole document.
void WriteMembers(JSONWriter& w, const std::vector<std::pair<std::string, std::string>>& members) {
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
}

// Unlike in WriteMembers, the values are plain text: they are cut to the limit and then written as
// JSON strings.
void WriteTags(JSONWriter& w, const std::map<std::string, std::string>& tags) {
  w.BeginObject();
  for (const auto& [k, v] : tags) {
    w.Key(k);
    w.String(TagValue(v));
  }
  w.EndObject();
}

void OptionalString(JSONWriter& w, const char* key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

void WriteSDK(JSONWriter& w) {
  w.BeginObject();
  w.Key("name");
  w.String(kSDKName);
  w.Key("version");
  w.String(kBuildVersion);
  w.EndObject();
}

}  // namespace

// Builds three parts, each ended by a newline: the envelope header, the item header and the
// payload. type goes into the JSON unescaped, so pass only a plain word.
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
  // The length counts the payload's bytes, not its characters, and leaves out the newline added
  // after it. A payload of "{}" with type "event" gives {"type":"event","length":2}.
  out += fmt::format("\n{{\"type\":\"{}\",\"length\":{}}}\n", type, payload.size());
  out += payload;
  out += '\n';
  return out;
}

// Writes the members in a fixed order through one writer. Every Begin needs its End on each path,
// so a new optional block must open and close inside its own condition.
std::string EncodeEventPayload(const Event& ev, const Origin& origin) {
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
  OptionalString(w, "release", origin.release);
  OptionalString(w, "environment", origin.environment);
  OptionalString(w, "server_name", origin.server_name);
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
    // Blank members are skipped, so a user with only an id gives an object with just that member.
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
      // An event that names no mechanism gets the general one, so the type is never blank.
      w.String(x.mechanism.empty() ? "generic" : x.mechanism);
      w.Key("handled");
      // Written for false too, since leaving it out would not tell the reader that the error was
      // unhandled.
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
  // The event's own stack goes out as a single thread marked current. It is separate from the
  // frames of the exceptions, and both can appear in one payload.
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

std::string EncodeTransactionPayload(const TransactionRecord& tx, const Origin& origin) {
  JSONWriter w;
  w.BeginObject();
  w.Key("type");
  // This member marks the payload as a transaction; the event encoder writes none.
  w.String("transaction");
  w.Key("event_id");
  w.String(tx.event_id);
  w.Key("transaction");
  w.String(tx.name);
  w.Key("start_timestamp");
  // The start has a member of its own, and "timestamp" carries the end, so the duration is the
  // difference of the two.
  w.Double(EpochSeconds(tx.start));
  w.Key("timestamp");
  w.Double(EpochSeconds(tx.end));
  w.Key("platform");
  w.String("native");
  OptionalString(w, "release", origin.release);
  OptionalString(w, "environment", origin.environment);
  w.Key("sdk");
  WriteSDK(w);
  w.Key("contexts");
  w.BeginObject();
  w.Key("trace");
  w.BeginObject();
  w.Key("trace_id");
  w.String(tx.trace_id);
  w.Key("span_id");
  w.String(tx.span_id);
  w.Key("op");
  w.String(tx.op);
  w.Key("status");
  w.String(tx.status);
  // The same data goes out twice, here in the trace context and below as "extra"; keep the two in
  // step.
  if (!tx.data.empty()) {
    w.Key("data");
    WriteMembers(w, tx.data);
  }
  w.EndObject();
  w.EndObject();
  if (!tx.tags.empty()) {
    w.Key("tags");
    WriteTags(w, tx.tags);
  }
  if (!tx.data.empty()) {
    w.Key("extra");
    WriteMembers(w, tx.data);
  }
  // The list is written but stays empty, as no child spans are taken from the record.
  w.Key("spans");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace evr::reporter
