/*
 * Turns a log call into text on file descriptors. Logger::Log builds an Entry and hands it to a
 * Core; cores can be stacked, so a sampler may drop the entry before the console core formats it
 * with FormatLine and writes it to each descriptor, while a tee passes it to several cores.
 * Configure assembles such a stack from the settings and the outputs gathered over earlier calls,
 * then installs it through SetS and SetL. The current loggers sit in atomic slots read without a
 * lock, and a list that only grows owns every logger those slots have pointed to.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "core/fault.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "core/process.h"
#include "core/quote.h"
#include "core/zeroed.h"

namespace evr::logger {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "LEVEL";
}

// FormatLine pastes Field::json into the line unchanged, so each of these helpers must return
// finished JSON; text is quoted and escaped here.
Field Str(std::string key, std::string_view value) { return {std::move(key), QuoteLogJSON(value)}; }
Field Int(std::string key, int64_t value) { return {std::move(key), std::to_string(value)}; }
Field Uint(std::string key, uint64_t value) { return {std::move(key), std::to_string(value)}; }
// JSON has no literals for NaN or the infinities, so they are written as quoted strings; a bare
// nan would make the field object unparsable.
Field Float(std::string key, double value) {
  if (std::isnan(value)) return {std::move(key), "\"NaN\""};
  if (std::isinf(value)) return {std::move(key), value > 0 ? "\"+Inf\"" : "\"-Inf\""};
  return {std::move(key), fmt::format("{}", value)};
}
Field Bool(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }
Field Err(const evr::Error& err) { return Str("error", err.Message()); }

// ---------------------------------------------------------------------------

namespace {

// "2024-05-01T10:20:30.123+0300" (Z for UTC), local time.
void AppendTime(std::string& out, SysTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  // duration_cast rounds toward zero, so a time before the epoch leaves a negative remainder. For
  // example, -1.25 s gives secs -1 and ms -250, corrected to secs -2 and ms 750, which is the same
  // instant.
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  out += fmt::format(".{:03d}", ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is split off first so that the divisions work on a positive number: -12600 seconds
  // becomes '-', 3 hours and 30 minutes, written -0330.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// "dir/file.cpp:42": the source file's last directory and name.
std::string CallerText(const SourceLocation& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  // The test for last > 0 keeps last - 1 from wrapping around. "/src/a/b.cpp" becomes "a/b.cpp"; a
  // path with fewer than two slashes is kept whole.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return fmt::format("{}:{}", f, loc.line());
}

}  // namespace

std::string FormatLine(const Entry& e, bool with_caller) {
  std::string line;
  line.reserve(64 + e.message.size());
  AppendTime(line, e.time);
  line.push_back('\t');
  line += LevelName(e.level);
  if (with_caller) {
    line.push_back('\t');
    line += CallerText(e.caller);
  }
  line.push_back('\t');
  line += e.message;
  if (!e.fields.empty()) {
    line += "\t{";
    bool first = true;
    for (const auto& f : e.fields) {
      if (!first) line += ", ";
      first = false;
      line += QuoteLogJSON(f.key);
      line += ": ";
      line += f.json;
    }
    line += "}";
  }
  // The stack goes after the newline that ends the entry, on lines of its own, and is given a
  // final newline if it lacks one so that the next entry starts on a fresh line.
  line.push_back('\n');
  if (!e.stack.empty()) {
    line += e.stack;
    if (line.back() != '\n') line.push_back('\n');
  }
  return line;
}

namespace {

// Writes formatted lines to descriptors it does not own or close. Write does not check the level
// itself; callers ask Enabled first.
class ConsoleCore : public Core {
 public:
  ConsoleCore(std::vector<int> fds, Level min, bool caller) : fds_(std::move(fds)), min_(min), caller_(caller) {}
  bool Enabled(Level l) const override { return l >= min_; }
  void Write(const Entry& e) override {
    std::string line = FormatLine(e, caller_);
    MutexLock lk(mu_);  // one whole line at a time
    for (int fd : fds_) (void)WriteAll(fd, line);
  }

 private:
  std::vector<int> fds_;
  Level min_;
  bool caller_;
  Mutex mu_;
};

// Passes an entry on only when Admit counts it in. The clock is held by reference and must outlive
// the core.
class SamplerCore : public Core {
 public:
  SamplerCore(std::shared_ptr<Core> inner, SamplingOptions o, Clock& clock)
      : inner_(std::move(inner)), opts_(o), clock_(clock) {
    // A thereafter of 0 would be a division by zero in Admit, and a negative first would turn into
    // a huge unsigned limit.
    if (opts_.first <= 0) opts_.first = 25;
    if (opts_.thereafter <= 0) opts_.thereafter = 25;
  }
  bool Enabled(Level l) const override { return inner_->Enabled(l); }
  void Write(const Entry& e) override {
    if (Admit(e)) inner_->Write(e);
  }

 private:
  static constexpr size_t kSlots = 4096;
  // A message's counter is in its home slot (the hash of its text) or one of
  // the few after it; a slot whose owner was not seen this tick is taken over.
  static constexpr size_t kProbes = 4;
  struct Counter {
    int64_t tick = 0;
    uint64_t n = 0;
  };
  bool Admit(const Entry& e) {
    // Shifts Debug (-1) to Fatal (5) onto 0 to 6, matching the seven blocks of counters. A level
    // outside that range has no block and passes unthinned.
    int lvl = static_cast<int>(e.level) + 1;
    if (lvl < 0 || lvl > 6) return true;
    const size_t home = std::hash<std::string_view>{}(e.message) % kSlots;
    // Ticks are fixed windows counted from the clock's epoch, not from a message's first entry, so
    // a burst that crosses a boundary gets a fresh allowance. Dividing the raw counts requires
    // both to be in the same unit.
    const int64_t tick = clock_.Now().time_since_epoch().count() / opts_.tick.count();
    MutexLock lk(mu_);
    const size_t base = static_cast<size_t>(lvl) * kSlots;
    size_t slot = kNone, idle = kNone;
    for (size_t i = 0; i < kProbes; ++i) {
      // The probe wraps within the level's own block: home 4094 tries 4094, 4095, 0 and 1, and
      // never touches another level's counters.
      const size_t idx = base + (home + i) % kSlots;
      auto owner = owners_.find(idx);
      if (owner != owners_.end() && owner->second == e.message) {
        slot = idx;
        break;
      }
      // Only the first idle slot is remembered and the search goes on, because this message's own
      // slot may lie further along; stopping here could give it a second counter.
      if (idle == kNone && (owner == owners_.end() || counters_[idx].tick != tick)) idle = idx;
    }
    if (slot == kNone) {
      // Not counted yet: an idle slot, or (all of them busy with other
      // messages this tick) the home slot, restarted for this message.
      slot = idle != kNone ? idle : base + home;
      // Owner and counter must change together, or the message would inherit another's count. A
      // message displaced this way starts again from zero when next seen. Entries are overwritten,
      // not erased, so the map holds at most 7 * 4096 texts.
      owners_[slot] = e.message;
      counters_[slot] = Counter{tick, 0};
    }
    Counter& c = counters_[slot];
    if (c.tick != tick) {
      c.tick = tick;
      c.n = 0;
    }
    ++c.n;
    if (c.n <= static_cast<uint64_t>(opts_.first)) return true;
    // With 25 and 25, entry 50 passes since (50 - 25) % 25 is 0, while 51 to 74 are dropped.
    return (c.n - opts_.first) % opts_.thereafter == 0;
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::shared_ptr<Core> inner_;
  SamplingOptions opts_;
  Clock& clock_;
  Mutex mu_;
  // Per level, kSlots counters. Untouched zero pages: only the slots of
  // messages actually logged ever become resident (nothing to clear at start).
  ZeroedArray<Counter> counters_ EVR_GUARDED_BY(mu_){7 * kSlots};
  // The message text each slot in use counts.
  std::unordered_map<size_t, std::string> owners_ EVR_GUARDED_BY(mu_);
};

// Enabled when at least one of its cores is, so Write has to ask each core again; otherwise a
// debug entry wanted by one core would also reach a console core set to info.
class TeeCore : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}
  bool Enabled(Level l) const override {
    for (const auto& c : cores_)
      if (c->Enabled(l)) return true;
    return false;
  }
  void Write(const Entry& e) override {
    for (const auto& c : cores_)
      if (c->Enabled(e.level)) c->Write(e);
  }

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

}  // namespace

std::shared_ptr<Core> NewConsoleCore(std::vector<int> fds, Level min_level, bool with_caller, Clock&) {
  return std::make_shared<ConsoleCore>(std::move(fds), min_level, with_caller);
}
std::shared_ptr<Core> NewSamplerCore(std::shared_ptr<Core> inner, SamplingOptions opts, Clock& clock) {
  return std::make_shared<SamplerCore>(std::move(inner), opts, clock);
}
std::shared_ptr<Core> NewTeeCore(std::vector<std::shared_ptr<Core>> cores) {
  return std::make_shared<TeeCore>(std::move(cores));
}

// ---------------------------------------------------------------------------

Logger::Logger(std::shared_ptr<Core> core, LoggerOptions opts) : core_(std::move(core)), opts_(opts) {}

void Logger::Log(Level l, std::string message, std::vector<Field> fields, SourceLocation loc) {
  if (core_->Enabled(l)) {
    Entry e;
    e.level = l;
    e.time = SystemClock().Now();
    // Copied rather than moved, because the Fault thrown below still needs the text.
    e.message = message;
    e.fields = std::move(fields);
    e.caller = loc;
    if (opts_.record_stack && l >= opts_.stack_level) e.stack = QuickStack(2);
    core_->Write(e);
  }
  // These run even when the level is disabled, so filtering never turns a fatal or panic call into
  // a no-op. They come after Write so that the core has received the entry first.
  if (l == Level::Fatal) EndProcess(1);
  if (l == Level::Panic || (l == Level::DPanic && opts_.development)) throw Fault(message);
}

namespace {

std::shared_ptr<Logger> MakeStartupLogger() {
  return std::make_shared<Logger>(NewSamplerCore(NewConsoleCore({2}, Level::Info, false), SamplingOptions{}),
                                  LoggerOptions{});
}

// Every logger ever installed stays referenced here, so S()/L() references
// never dangle.
Mutex g_keep_mu;
std::vector<std::shared_ptr<Logger>>& Kept() EVR_REQUIRES(g_keep_mu) {
  static std::vector<std::shared_ptr<Logger>> kept;
  return kept;
}
// The initializer runs once, on the first call from any thread, and takes g_keep_mu; a first call
// made with that mutex held would deadlock.
std::atomic<Logger*>& SlotS() {
  static std::atomic<Logger*> slot{[] {
    auto l = MakeStartupLogger();
    MutexLock lk(g_keep_mu);
    Kept().push_back(l);
    return l.get();
  }()};
  return slot;
}
// Starts out as whatever S() is at the first use of this slot; a later SetS does not change it.
std::atomic<Logger*>& SlotL() {
  static std::atomic<Logger*> slot{&*SlotS().load()};
  return slot;
}

}  // namespace

// The acquire load pairs with the release store in SetS, so a thread that sees the new pointer
// also sees the logger fully built.
Logger& S() { return *SlotS().load(std::memory_order_acquire); }
Logger& L() { return *SlotL().load(std::memory_order_acquire); }

// The slots are set up (which takes g_keep_mu) before the lock is held here.
void SetS(std::shared_ptr<Logger> s) {
  auto& slot = SlotS();
  MutexLock lk(g_keep_mu);
  // Ownership is recorded before the pointer is published, since the slot itself keeps nothing
  // alive.
  Kept().push_back(s);
  slot.store(s.get(), std::memory_order_release);
}
void SetL(std::shared_ptr<Logger> l) {
  auto& slot = SlotL();
  MutexLock lk(g_keep_mu);
  Kept().push_back(l);
  slot.store(l.get(), std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Configure

namespace {

// Package-wide settings kept between Configure calls.
Mutex g_cfg_mu;
// Grows across Configure calls and holds each path once, in order of acceptance.
std::vector<std::string> g_log_files EVR_GUARDED_BY(g_cfg_mu);
std::map<std::string, int> g_open_fds EVR_GUARDED_BY(g_cfg_mu);  // path -> descriptor, opened once

// "app.log" gives "", "/app.log" gives "/", and "/var/log/app.log" gives "/var/log".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Descriptor for an output path.
int OpenOutput(const std::string& path) EVR_REQUIRES(g_cfg_mu) {
  if (path == "stderr") return 2;
  if (path == "stdout") return 1;
  auto it = g_open_fds.find(path);
  if (it != g_open_fds.end()) return it->second;
  // Existing content is kept and each write lands at the current end of the file. The mode is
  // further reduced by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw Fault(Error::Errno("open " + path, errno).Message());
  g_open_fds[path] = fd;
  return fd;
}

}  // namespace

bool DebugFromEnv() {
  const char* v = std::getenv("DEBUG");
  if (!v) return false;
  std::string_view s(v);
  static constexpr std::string_view kTrue = "true";
  // The sizes are compared first because std::equal reads as many characters of kTrue as s has.
  // The cast to unsigned char is needed since tolower is undefined for negative values.
  return s.size() == kTrue.size() && std::equal(s.begin(), s.end(), kTrue.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::vector<std::string> AcceptedLogFiles() {
  MutexLock lk(g_cfg_mu);
  return g_log_files;
}

void Configure(const LogConfig& settings) {
  MutexLock lk(g_cfg_mu);

  const bool debug = settings.debug || DebugFromEnv();

  for (const auto& path : settings.log_files) {
    if (path != "stderr" && path != "stdout") {
      if (Error err = OsFs().MkdirAll(DirOf(path), 0755)) {
        (void)WriteAll(2, fmt::format("Failed to ensure log directory existence (continuing without logfile): {}\n",
                                err.Message()));
        // Skips only this path; the remaining ones are still tried.
        continue;
      }
    }
    // The same path twice would write every line twice.
    if (std::find(g_log_files.begin(), g_log_files.end(), path) == g_log_files.end()) g_log_files.push_back(path);
  }

  std::vector<int> fds;
  // Walks all paths accepted so far, not just those in settings, so a second call adds outputs and
  // keeps the earlier ones.
  for (const auto& path : g_log_files) {
    int fd = OpenOutput(path);
    if (std::find(fds.begin(), fds.end(), fd) == fds.end()) fds.push_back(fd);
  }
  if (fds.empty()) fds.push_back(2);
  // Only the local fds are needed from here on, and SetS and SetL then take g_keep_mu without this
  // lock held.
  lk.Unlock();

  Level min = Level::Info;
  if (debug) {
    min = Level::Debug;
  } else if (settings.level >= 0 && settings.level <= 5) {
    min = static_cast<Level>(settings.level);
  }
  std::shared_ptr<Core> core = NewConsoleCore(fds, min, debug);
  if (!debug) {
    SamplingOptions so;
    so.first = settings.log_sampling_first > 0 ? settings.log_sampling_first : 25;
    so.thereafter = settings.log_sampling_thereafter > 0 ? settings.log_sampling_thereafter : 25;
    core = NewSamplerCore(core, so);
  }
  LoggerOptions opts;
  opts.development = debug;
  opts.add_caller = debug;
  opts.record_stack = debug;
  // Outside debug mode record_stack is false, so Log takes no stack whatever this level says.
  opts.stack_level = debug ? Level::Warn : Level::Fatal;
  auto logger = std::make_shared<Logger>(core, opts);
  SetS(logger);
  SetL(logger);
}

}  // namespace evr::logger
