/*
 * Spools records to files, with one open file per pair of destination and method. Callers push
 * into a bounded queue, and the thread in Run takes records out, picks or creates the file in
 * Handle and appends. A second thread only sets tick_ and wakes the first, so that files past
 * their age are closed even when no records arrive. Failed records marked keep are held in memory
 * and tried again before newer ones. Stop turns new writes away, waits for those under way and
 * then ends both threads. RecordWrittenAt checks later whether a record reached its file.
 */
#include "fgw/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace evr::fgw {

const Error ErrWriterStopped = Error::Fixed("writer is stopped");
const Error ErrWriteTimeout = Error::Fixed("timeout exceeded");

WriterCounters& ProcessCounters() {
  static WriterCounters* c = new WriterCounters();  // never destroyed: read by late monitors
  return *c;
}

namespace {

// Process-wide error-reporting state of the gateway.
struct ReportingState {
  Mutex mu;
  ReportingInit init EVR_GUARDED_BY(mu);
  bool tried EVR_GUARDED_BY(mu) = false;
  bool enabled EVR_GUARDED_BY(mu) = false;
  Reporting reporting EVR_GUARDED_BY(mu);
};

ReportingState& State() {
  static ReportingState s;
  return s;
}

bool Blank(std::string_view s) {
  // The cast matters: isspace is undefined for negative values, which a plain char above 127 may
  // have.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The reporting hooks a new writer uses: empty when its DSN is blank or
// reporting could not be started.
Reporting ReportingFor(const EnvConfig& cfg, const LogFunc& error) {
  if (Blank(cfg.SentryDsn)) return {};
  ReportingState& s = State();
  MutexLock lk(s.mu);
  // Start-up is tried once per process, and a failure is not retried for later writers. The
  // attempt counts even when no init function is set, so SetReportingInit has to run before the
  // first writer with a DSN is built.
  if (!s.tried) {
    s.tried = true;
    if (s.init) {
      auto r = s.init(cfg);
      if (!r.ok()) {
        if (error) error(fmt::format("failed to initialize fgw sentry client: {}", r.error()));
      } else {
        s.enabled = true;
        s.reporting = std::move(*r);
        // Handle tests this hook before calling it, so clearing it switches traces off while error
        // reports go on.
        if (!cfg.SentryTracingEnabled) s.reporting.begin_trace = nullptr;
      }
    }
  }
  return s.enabled ? s.reporting : Reporting{};
}

// How often old files are looked for: a retention of 300 s gives 60 s, 30 s gives 30 s, and half a
// second gives 1 s, which keeps the ticker from spinning.
Duration TickPeriod(Duration retention) {
  return std::clamp<Duration>(retention, std::chrono::seconds(1), std::chrono::seconds(60));
}

}  // namespace

void SetReportingInit(ReportingInit init) {
  ReportingState& s = State();
  MutexLock lk(s.mu);
  s.init = std::move(init);
}

void ResetReportingForTest() {
  ReportingState& s = State();
  MutexLock lk(s.mu);
  s.init = nullptr;
  s.tried = false;
  s.enabled = false;
  s.reporting = {};
}

Error SendJSON(Writer& w, std::string_view dst, std::string_view method, std::string_view payload_json) {
  // An empty payload is sent as the JSON text null, so the record still holds valid JSON.
  return w.Write(dst, method, std::string(payload_json.empty() ? std::string_view("null") : payload_json));
}

Result<std::unique_ptr<FsWriter>> NewFsWriter(std::string id, LogFunc debug, LogFunc error, FileSystem& fs,
                                              FsWriterOptions opts) {
  auto cfg = LoadEnvConfig();
  if (!cfg.ok()) return Error::Wrap("failed to load environment configuration", cfg.error());
  return std::unique_ptr<FsWriter>(new FsWriter(std::move(id), *cfg, std::move(debug), std::move(error), fs, opts));
}

// ReportingFor reads error_ and not the parameter, which has been moved from by then. The queue
// holds as many records as one file may take, and at least one.
FsWriter::FsWriter(std::string id, const EnvConfig& cfg, LogFunc debug, LogFunc error, FileSystem& fs,
                   FsWriterOptions opts)
    : id_(std::move(id)),
      dir_(cfg.FsBaseDir),
      retention_count_(cfg.FsRetentionSize),
      retention_time_(std::chrono::seconds(cfg.FsRetentionTimeSec)),
      fs_(fs),
      clock_(*opts.clock),
      write_timeout_(opts.write_timeout),
      debug_(std::move(debug)),
      error_(std::move(error)),
      reporting_(ReportingFor(cfg, error_)),
      notifier_(std::make_shared<Notifier>()),
      write_(static_cast<size_t>(std::max<int64_t>(cfg.FsRetentionSize, 1))) {
  write_.SetNotifier(notifier_);
  // The callback holds its own reference to the notifier and does not touch the writer. It wakes
  // Run when it is waiting with nothing to do.
  stop_sub_ = stop_.OnRaise([n = notifier_] { n->Notify(); });
}

FsWriter::~FsWriter() {
  (void)Stop(false);
  // Stop returns at once when another call has already begun stopping, so the task may still be
  // running here. Destroying a joinable std::thread would end the process.
  if (task_.joinable()) task_.join();
}

void FsWriter::Errorf(const std::string& text) const {
  if (error_) error_(text);
  if (reporting_.report_error) reporting_.report_error(text);
}

Error FsWriter::Start() {
  auto st = fs_.Stat(dir_);
  if (!st.ok()) {
    // Only a missing directory is created; another failure, such as denied access, is returned
    // with its cause.
    if (!st.error().IsNotFound()) {
      return Error::WithCause(fmt::format("failed to verify that {} dir exists: {}", dir_, st.error()), st.error());
    }
    if (Error e = fs_.MkdirAll(dir_, 0755)) {
      return Error::WithCause(fmt::format("failed to create flogdir {}: {}", dir_, e), e);
    }
  }
  MutexLock lk(mu_);
  // A repeated Start changes nothing, and a Start after Stop launches no threads; both return no
  // error.
  if (started_ || stopped_) return {};
  started_ = true;
  if (retention_time_ > Duration::zero()) {
    ticker_ = std::thread([this, period = TickPeriod(retention_time_)] {
      // Sleep ends early when ticker_stop_ is raised, so stopping doesn't have to wait out a
      // period of up to 60 s.
      while (clock_.Sleep(period, &ticker_stop_)) {
        tick_.store(true, std::memory_order_release);
        notifier_->Notify();
      }
    });
  }
  task_ = std::thread([this] { Run(); });
  return {};
}

// Queues m at once when there is room, else waits for room up to the
// limit; counted as a write under way meanwhile, so that Stop waits for it.
Error FsWriter::queue(Msg m) {
  {
    MutexLock lk(mu_);
    if (stopped_) return ErrWriterStopped;
    ++inflight_;
  }
  // A destructor does the counting down so that it happens on the timeout path as well; a missed
  // one would leave Stop waiting forever.
  struct Leave {
    FsWriter* w;
    ~Leave() {
      MutexLock lk(w->mu_);
      if (--w->inflight_ == 0) w->inflight_cv_.NotifyAll();
    }
  } leave{this};

  std::string detail;
  // The text is built before the push because m is moved away there, and logged only once the push
  // has succeeded.
  if (debug_) detail = fmt::format("new write request: {}", m.data);
  if (write_.PushFor(std::move(m), write_timeout_) != PushResult::kOk) {
    ProcessCounters().QueueFullDrops.fetch_add(1, std::memory_order_relaxed);
    return ErrWriteTimeout;
  }
  Debug(detail);
  return {};
}

Error FsWriter::Write(std::string_view dst, std::string_view method, std::string data) {
  return queue(Msg{std::string(dst), std::string(method), std::move(data), nullptr, nullptr, false});
}

Error FsWriter::WriteWait(std::string_view dst, std::string_view method, std::string data, WriteOptions opts) {
  auto outcome = std::make_shared<Outcome>();
  // One deadline covers both the wait for room and the wait for the result: with a 5 s limit and 2
  // s spent queueing, 3 s remain.
  const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
  if (Error err = queue(Msg{std::string(dst), std::string(method), std::move(data), outcome, std::move(opts.on_append),
                            opts.keep}))
    return err;
  std::unique_lock lk(outcome->mu);
  if (!outcome->cv.wait_until(lk, deadline, [&] { return outcome->done; })) {
    // Handle sets started under this same mutex, so either the caller gives the record up or the
    // task has it, never both.
    if (!outcome->started) {
      // Not taken yet: it never will be, so the caller may send it again.
      outcome->abandoned = true;
      return ErrWriteTimeout;
    }
    // Once started, the record may reach the file, so the wait goes on without a limit; returning
    // a timeout now could make the caller send it twice.
    outcome->cv.wait(lk, [&] { return outcome->done; });
  }
  return outcome->err;
}

Error FsWriter::Stop(bool flush) {
  MutexLock lk(mu_);
  if (stopped_) return {};
  // Set before the wait: later calls to queue are refused, and the count can only fall. A writer
  // waiting for room may hold this up for as long as write_timeout_. After the wait no push can
  // follow the closing or emptying of the queue below.
  stopped_ = true;
  while (inflight_ != 0) inflight_cv_.Wait(mu_);
  lk.Unlock();
  // With flush, the queue is closed first and Run leaves when it has drained it. Raising stop_
  // before the join would make Run break off with records still queued.
  if (flush) {
    write_.Close();
    if (task_.joinable()) task_.join();
    stop_.Raise();
  } else {
    // Without flush, Run finishes the batch it has taken, up to 64 records, and leaves the rest in
    // the queue.
    stop_.Raise();
    if (task_.joinable()) task_.join();
    write_.Close();
    // What the task did not take is not written: its waiters learn it.
    while (auto m = write_.TryPop()) {
      // Records from plain Write have nobody waiting and are dropped without a report.
      if (!m->outcome) continue;
      std::lock_guard g(m->outcome->mu);
      m->outcome->done = true;
      m->outcome->err = ErrWriterStopped;
      m->outcome->cv.notify_all();
    }
  }
  ticker_stop_.Raise();
  if (ticker_.joinable()) ticker_.join();
  return {};
}

void FsWriter::Run() {
  std::vector<uint8_t> scratch;
  scratch.reserve(kScratchSize);
  uint64_t taken = 0;
  std::vector<Msg> batch;
  batch.reserve(64);
  for (;;) {
    // Read before the checks below, so that a push, tick or stop arriving after them changes the
    // number and Wait(seen) returns at once. Read later, such a wake-up could be missed.
    const uint64_t seen = notifier_->Seq();
    if (stop_.Raised()) break;
    // The exchange clears the flag in the same step, so several ticks during a long batch lead to
    // one pass, and a tick set afterwards is still seen.
    if (tick_.exchange(false, std::memory_order_acq_rel)) {
      Tick();
      (void)WriteKept(scratch);
    }
    batch.clear();
    if (write_.PopMany(batch, 64) > 0) {
      // Kept records are tried before each new one, so that older data goes first once writing
      // works again.
      for (Msg& m : batch) {
        ++taken;
        (void)WriteKept(scratch);
        (void)Handle(m, scratch);
      }
      continue;
    }
    // Reached only when nothing could be popped. Drained then tells a closed queue from one that
    // is merely empty for now.
    if (write_.Drained()) {
      Debug("write channel closed");
      break;
    }
    notifier_->Wait(seen);
  }
  // The ticker may end already; what is still kept gets one last attempt, and the rest is reported
  // as lost.
  ticker_stop_.Raise();
  (void)WriteKept(scratch);
  if (!kept_.empty()) {
    Errorf(fmt::format("{} records could not be written to the spool and are lost", kept_.size()));
    kept_.clear();
    kept_count_.store(0, std::memory_order_release);
    ProcessCounters().Kept.store(0, std::memory_order_relaxed);
  }
  Debug(fmt::format("total written: {}", taken));
  CloseAll();
}

void FsWriter::Keep(Msg m) {
  // The caller gets its answer from Handle now, so a later attempt must neither signal it again
  // nor run its callback.
  m.outcome.reset();
  m.on_append = nullptr;
  kept_bytes_ += m.data.size();
  kept_.push_back(std::move(m));
  size_t dropped = 0;
  // Drops from the front, the oldest first, until both limits hold. The last record stays even if
  // it alone exceeds the byte limit, so one huge record is still kept.
  while (kept_.size() > kKeptMax || (kept_bytes_ > kKeptMaxBytes && kept_.size() > 1)) {
    kept_bytes_ -= kept_.front().data.size();
    kept_.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    ProcessCounters().KeptDropped.fetch_add(dropped, std::memory_order_relaxed);
    Errorf(fmt::format("dropped the {} oldest records kept after failed writes: at most {} records ({} MiB) are kept",
                       dropped, kKeptMax, kKeptMaxBytes >> 20));
  }
  kept_count_.store(kept_.size(), std::memory_order_release);
  ProcessCounters().Kept.store(kept_.size(), std::memory_order_relaxed);
}

bool FsWriter::WriteKept(std::vector<uint8_t>& scratch) {
  size_t written = 0;
  bool ok = true;
  while (!kept_.empty()) {
    Msg m = std::move(kept_.front());
    kept_.pop_front();
    kept_bytes_ -= m.data.size();
    // Without this a new failure would make Handle move the record into Keep, putting it at the
    // back and leaving m empty for the push_front below.
    m.keep = false;
    if (!Handle(m, scratch)) {
      // Still failing: back in front, in its place.
      kept_bytes_ += m.data.size();
      kept_.push_front(std::move(m));
      ok = false;
      // Stops at the first failure, so the records behind it keep their order and a failing disk
      // isn't tried once for each of them.
      break;
    }
    ++written;
  }
  if (written > 0 && debug_) Debug(fmt::format("wrote {} records kept after failed writes", written));
  kept_count_.store(kept_.size(), std::memory_order_release);
  ProcessCounters().Kept.store(kept_.size(), std::memory_order_relaxed);
  return ok;
}

void FsWriter::Tick() {
  const SysTime now = clock_.Now();
  for (auto it = read_map_.begin(); it != read_map_.end();) {
    // With a retention of 60 s, a file created at 12:00:00 is closed by the first pass at or after
    // 12:01:00.
    if (now - it->second.created >= retention_time_) {
      (void)it->second.fd->Close();
      it = read_map_.erase(it);
    } else {
      ++it;
    }
  }
  open_files_.store(read_map_.size(), std::memory_order_release);
}

void FsWriter::CloseAll() {
  for (auto& [key, lf] : read_map_) (void)lf.fd->Close();
  read_map_.clear();
  open_files_.store(0, std::memory_order_release);
}

bool FsWriter::Handle(Msg& m, std::vector<uint8_t>& scratch) {
  if (m.outcome) {
    // Settles the race with the timeout in WriteWait. An abandoned record counts as handled, since
    // its caller may already have sent it again.
    std::lock_guard g(m.outcome->mu);
    if (m.outcome->abandoned) return true;
    m.outcome->started = true;
  }
  // Tells the waiting caller; a failed record to be kept is held.
  // Held before the caller hears of it: what it sees then is settled.
  const auto finish = [&](const Error& err) {
    // Copied first, because Keep takes m and drops its outcome. Nothing may read m after finish
    // for the same reason.
    std::shared_ptr<Outcome> outcome = m.outcome;
    // A record refused for its size is never kept, so it can't sit at the front and block those
    // behind it.
    if (err && m.keep && !err.Is(errInvalidMessageSize)) Keep(std::move(m));
    if (outcome) {
      std::lock_guard g(outcome->mu);
      outcome->done = true;
      outcome->err = err;
      outcome->cv.notify_all();
    }
    return !err;
  };
  if (debug_) Debug(fmt::format("writing new data: {}", m.data));
  // The zero byte keeps pairs apart that would otherwise join to the same key, such as "ab" with
  // "c" and "a" with "bc".
  key_.assign(m.dst).push_back('\0');
  key_.append(m.method);
  auto it = read_map_.find(key_);
  // The check comes before the append: with a limit of 100, the hundredth record still goes into
  // the file and the next one opens a new file.
  if (it != read_map_.end() &&
      (it->second.size >= retention_count_ || clock_.Now() - it->second.created >= retention_time_)) {
    (void)it->second.fd->Close();
    read_map_.erase(it);
    it = read_map_.end();
  }
  if (it == read_map_.end()) {
    std::unique_ptr<Trace> trace;
    if (reporting_.begin_trace) trace = reporting_.begin_trace("fgw.writer.rotate_queue_file");
    // Each failure while creating the file ends here, before anything enters read_map_, so the
    // next record for this key starts over with a new file.
    auto skip = [&](std::string text, const Error& err) {
      ProcessCounters().WriteErrors.fetch_add(1, std::memory_order_relaxed);
      Errorf(text);
      if (trace) trace->End(err);
      Debug("skipping...");
      return finish(Error::WithCause(text, err));
    };
    auto q = NewFQueue(dir_, id_, m.dst, m.method);
    if (!q.ok()) return skip(fmt::format("failed to create new fqueue: {}", q.error()), q.error());
    if (debug_) Debug(fmt::format("new fqueue: {}", q->String()));
    auto h = NewFqueueHeader(retention_count_, retention_time_, clock_);
    if (!h.ok()) return skip(fmt::format("failed to create header: {}", h.error()), h.error());
    auto f = q->Create(fs_, *h);
    if (!f.ok()) return skip(fmt::format("error creating file: {}", f.error()), f.error());
    if (debug_) Debug(fmt::format("no file, created {}", q->Name()));
    // Where the first record begins: 4 bytes plus the serialized header, so a 20-byte header gives
    // 24. From here on bytes marks the end of the last whole record.
    const auto head = static_cast<int64_t>(4 + h->ByteSizeLong());
    it = read_map_.emplace(key_, LogFile{std::move(*f), 0, clock_.Now(), head}).first;
    open_files_.store(read_map_.size(), std::memory_order_release);
    if (trace) trace->End(Error());
  }
  // Called before the write, so the caller knows the file and offset even if the process ends
  // halfway; RecordWrittenAt takes both.
  if (m.on_append) m.on_append(it->second.fd->Name(), static_cast<uint64_t>(it->second.bytes));
  if (Error e = WriteFqueueData(*it->second.fd, scratch, m.data)) {
    ProcessCounters().WriteErrors.fetch_add(1, std::memory_order_relaxed);
    Errorf(fmt::format("failed to write data to file: {}", e));
    // A failed write may leave part of the record behind (a full disk takes
    // what fits), and records appended after it would be misread. Cut the
    // file back to its last whole record; a file that can't be cut is
    // closed, so its damaged record stays the last one.
    if (!e.Is(errInvalidMessageSize) && it->second.fd->Truncate(it->second.bytes)) {
      (void)it->second.fd->Close();
      read_map_.erase(it);
      open_files_.store(read_map_.size(), std::memory_order_release);
    }
    return finish(Error::Wrap("failed to write data to file", e));
  }
  // Count and offset move only after a whole record, which is what makes bytes the right place to
  // cut back to after a failure.
  ++it->second.size;
  it->second.bytes += static_cast<int64_t>(m.data.size() + kRecordOverhead);
  ProcessCounters().RecordsWritten.fetch_add(1, std::memory_order_relaxed);
  return finish(Error());
}

Result<bool> RecordWrittenAt(const std::string& path, uint64_t offset, std::string_view data) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A file that is no longer there counts as written, so the answer is true and not an error.
    if (errno == ENOENT) return true;
    return Error::Errno("open " + path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Errno("stat " + path, errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The file ends at or before the offset, so no byte of the record arrived.
  if (size <= offset) return false;
  // Rebuilds the record as it should stand in the file: marker, length in four bytes with the
  // highest first, marker, data. A length of 258 gives the bytes 0, 0, 1, 2.
  std::string want(kRecordOverhead, '\0');
  want[0] = static_cast<char>(kRecordMarker);
  want[5] = static_cast<char>(kRecordMarker);
  const auto n = static_cast<uint32_t>(data.size());
  want[1] = static_cast<char>(n >> 24);
  want[2] = static_cast<char>(n >> 16);
  want[3] = static_cast<char>(n >> 8);
  want[4] = static_cast<char>(n);
  want.append(data);
  // Never reads past the end of the file: with 10 bytes after the offset and a record of 50, only
  // 10 are compared.
  const size_t have = static_cast<size_t>(std::min<uint64_t>(size - offset, want.size()));
  std::string got(have, '\0');
  size_t done = 0;
  while (done < have) {
    const ssize_t r = ::pread(fd, got.data() + done, have - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("read " + path, errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  got.resize(done);
  if (got.size() == want.size() && got == want) return true;
  // Part of the record and nothing after it: the append was cut short.
  if (size - offset < want.size() && std::memcmp(got.data(), want.data(), got.size()) == 0) {
    // Cutting at the offset removes the partial record, so the file ends with the one before it.
    // Other bytes found there are left alone, and false is returned either way.
    if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) return Error::Errno("truncate " + path, errno);
  }
  return false;
}

}  // namespace evr::fgw
