// The file-gateway writer: producers call Write from any thread; one writing
// thread owns every open queue file, rotates files by record count and age
// and closes files that have aged out. Write, Stop and Start are safe from
// any thread; Stop is effective once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/signal.h"
#include "fgw/config.h"
#include "fgw/fqueue.h"
#include "core/fs.h"

namespace evr::fgw {

extern const Error ErrWriterStopped;  // "writer is stopped"
extern const Error ErrWriteTimeout;   // "timeout exceeded"

// What the gateway writers of this process did with the records handed to
// them, for monitoring. Written by the writers, read by any thread.
struct WriterCounters {
  std::atomic<uint64_t> RecordsWritten{0};  // appended whole to a queue file
  std::atomic<uint64_t> WriteErrors{0};     // failed: no queue file could be made, or the append failed
  std::atomic<uint64_t> QueueFullDrops{0};  // refused by Write after waiting for room in the queue
  std::atomic<uint64_t> Kept{0};            // records that failed, held now to be written later
  std::atomic<uint64_t> KeptDropped{0};     // held records dropped, oldest first, to stay within the bound
};
WriterCounters& ProcessCounters();

// A log function taking the finished message text. An empty function logs nothing.
using LogFunc = std::function<void(std::string_view)>;

// How WriteWait treats one record.
struct WriteOptions {
  // Called on the writing thread just before the record is appended at
  // offset of the queue file path.
  std::function<void(const std::string& path, uint64_t offset)> on_append;
  // When the append fails: true holds the record and writes it later (before
  // newer ones, once a write succeeds again); false leaves it to the caller.
  bool keep = true;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Start() = 0;
  virtual Error Stop(bool flush) = 0;
  // Queues one record; data is kept as handed in.
  virtual Error Write(std::string_view dst, std::string_view method, std::string data) = 0;
  // Queues one record and waits until it is in a queue file (success) or
  // its append failed (the error; see WriteOptions::keep). Not written when
  // it returns a time-out.
  virtual Error WriteWait(std::string_view dst, std::string_view method, std::string data, WriteOptions opts) {
    (void)opts;
    return Write(dst, method, std::move(data));
  }
};

// Whether the record data is whole at offset of the queue file path, as an
// earlier append began it. A record cut short there (the writer was killed
// in the middle) is cut off the file, so that it can be written again.
// Errors when the file cannot be read; a file that is gone counts as
// written (the forwarder takes only what was whole).
Result<bool> RecordWrittenAt(const std::string& path, uint64_t offset, std::string_view data);

// Queues payload_json (already JSON; "" stands for null) as one record.
Error SendJSON(Writer& w, std::string_view dst, std::string_view method, std::string_view payload_json);

// --- error reporting seam ---
// The gateway reports its error-sink messages and traces file rotations
// through a process-wide error-reporting client that start-up provides.

class Trace {
 public:
  virtual ~Trace() = default;
  // Ends the trace with an error result (err set) or ok.
  virtual void End(const Error& err) = 0;
};

struct Reporting {
  // Called with each error-sink message after it has been logged.
  std::function<void(const std::string& message)> report_error;
  // Starts a trace of the given name; empty when tracing is off.
  std::function<std::unique_ptr<Trace>(std::string_view name)> begin_trace;
};

// Starts the error-reporting client for the gateway (DSN, tracing switch and
// sample rate from cfg). Called at most once per process, by the first writer
// made with a non-blank FGW_SENTRY_DSN. Without an initializer the gateway
// reports nothing.
using ReportingInit = std::function<Result<Reporting>(const EnvConfig& cfg)>;
void SetReportingInit(ReportingInit init);
// Forgets the process-wide reporting state (tests only).
void ResetReportingForTest();

struct FsWriterOptions {
  Clock* clock = &SystemClock();
  // How long Write waits for room in a full queue.
  Duration write_timeout = std::chrono::seconds(60);
};

class FsWriter : public Writer {
 public:
  ~FsWriter() override;

  Error Start() override;
  Error Stop(bool flush) override;
  Error Write(std::string_view dst, std::string_view method, std::string data) override;
  Error WriteWait(std::string_view dst, std::string_view method, std::string data, WriteOptions opts) override;

  // Records held after a failed append (for tests and monitoring).
  size_t Kept() const { return kept_count_.load(std::memory_order_acquire); }
  // The most records, and bytes, held after failed appends.
  static constexpr size_t kKeptMax = 1000;
  static constexpr size_t kKeptMaxBytes = size_t{32} << 20;

  const std::string& Dir() const { return dir_; }
  int64_t RetentionCount() const { return retention_count_; }
  Duration RetentionTime() const { return retention_time_; }
  // Queue files the writing thread holds open right now.
  size_t OpenFiles() const { return open_files_.load(std::memory_order_acquire); }

 private:
  friend Result<std::unique_ptr<FsWriter>> NewFsWriter(std::string, LogFunc, LogFunc, FileSystem&, FsWriterOptions);
  FsWriter(std::string id, const EnvConfig& cfg, LogFunc debug, LogFunc error, FileSystem& fs, FsWriterOptions opts);

  // The outcome of a WriteWait: its caller waits on it.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool started = false;    // the writing thread took it: it runs to its end
    bool abandoned = false;  // the caller gave up waiting before that: skipped
    Error err;
  };
  struct Msg {
    std::string dst;
    std::string method;
    std::string data;
    std::shared_ptr<Outcome> outcome;  // empty for Write
    std::function<void(const std::string&, uint64_t)> on_append;
    bool keep = false;
  };
  struct LogFile {
    std::unique_ptr<File> fd;
    int64_t size = 0;
    SysTime created;
    int64_t bytes = 0;  // length of the header and the whole records written

  };

  Error queue(Msg m);
  void Run();
  void Tick();
  // Appends m; its outcome is set. False when the append failed.
  bool Handle(Msg& m, std::vector<uint8_t>& scratch);
  // Writes the held records, oldest first, until one fails.
  bool WriteKept(std::vector<uint8_t>& scratch);
  void Keep(Msg m);
  void CloseAll();
  void Debug(std::string_view text) const {
    if (debug_) debug_(text);
  }
  void Errorf(const std::string& text) const;

  // constant after construction
  const std::string id_;
  const std::string dir_;
  const int64_t retention_count_;
  const Duration retention_time_;
  FileSystem& fs_;
  Clock& clock_;
  const Duration write_timeout_;
  const LogFunc debug_;
  const LogFunc error_;
  Reporting reporting_;  // empty hooks when reporting is off

  std::shared_ptr<Notifier> notifier_;
  Chan<Msg> write_;
  Signal stop_;
  std::unique_ptr<Signal::Subscription> stop_sub_;
  std::thread task_;
  std::thread ticker_;
  Signal ticker_stop_;
  std::atomic<bool> tick_{false};
  std::atomic<size_t> open_files_{0};

  // touched only by the writing thread
  std::unordered_map<std::string, LogFile> read_map_;
  std::string key_;
  std::deque<Msg> kept_;
  size_t kept_bytes_ = 0;
  uint64_t kept_dropped_ = 0;  // since the last line that said so
  std::atomic<size_t> kept_count_{0};

  Mutex mu_;
  CondVar inflight_cv_;
  bool started_ EVR_GUARDED_BY(mu_) = false;
  bool stopped_ EVR_GUARDED_BY(mu_) = false;
  int inflight_ EVR_GUARDED_BY(mu_) = 0;
};

// Reads the FGW_* settings and builds a writer (no file, no thread yet).
// debug receives detail messages, error the failures of the writing thread.
Result<std::unique_ptr<FsWriter>> NewFsWriter(std::string id, LogFunc debug, LogFunc error, FileSystem& fs,
                                              FsWriterOptions opts = {});

}  // namespace evr::fgw
