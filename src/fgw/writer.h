// The file-gateway writer: producers call Write from any thread; one writing
// thread owns every open queue file, rotates files by record count and age
// and closes files that have aged out. Write, Stop and Start are safe from
// any thread; Stop is effective once.
#pragma once

#include <atomic>
#include <condition_variable>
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
  std::atomic<uint64_t> WriteErrors{0};     // lost: no queue file could be made, or the append failed
  std::atomic<uint64_t> QueueFullDrops{0};  // refused by Write after waiting for room in the queue
};
WriterCounters& ProcessCounters();

// A log function taking the finished message text. An empty function logs nothing.
using LogFunc = std::function<void(std::string_view)>;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Start() = 0;
  virtual Error Stop(bool flush) = 0;
  // Queues one record; data is kept as handed in.
  virtual Error Write(std::string_view dst, std::string_view method, std::string data) = 0;
};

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

  const std::string& Dir() const { return dir_; }
  int64_t RetentionCount() const { return retention_count_; }
  Duration RetentionTime() const { return retention_time_; }
  // Queue files the writing thread holds open right now.
  size_t OpenFiles() const { return open_files_.load(std::memory_order_acquire); }

 private:
  friend Result<std::unique_ptr<FsWriter>> NewFsWriter(std::string, LogFunc, LogFunc, FileSystem&, FsWriterOptions);
  FsWriter(std::string id, const EnvConfig& cfg, LogFunc debug, LogFunc error, FileSystem& fs, FsWriterOptions opts);

  struct Msg {
    std::string dst;
    std::string method;
    std::string data;
  };
  struct LogFile {
    std::unique_ptr<File> fd;
    int64_t size = 0;
    SysTime created;
    int64_t bytes = 0;  // length of the header and the whole records written

  };

  void Run();
  void Tick();
  void Handle(Msg& m, std::vector<uint8_t>& scratch);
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
