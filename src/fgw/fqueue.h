// Queue files of the file gateway: naming, the length-prefixed header, record
// framing, creation through a "_tmp" name and the reader's checks.
// An FQueue is immutable and may be shared; each open File has one user.
//
// File:   [u32 BE header length N, 1..32][FQueueHeader, N bytes][records...]
// Record: 0x7E [u32 BE data length L <= 10 MiB] 0x7E [L data bytes]
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"
#include "core/fs.h"
#include "proto/fgw.pb.h"

namespace evr::fgw {

extern const Error errInvalidMaxCount;     // "invalid maxCount"
extern const Error errInvalidTTL;          // "invalid ttl"
extern const Error errInvalidFQueue;       // "src, dst, method should not be empty or contain '.'"
extern const Error errInvalidPath;         // "path should be absolute"
extern const Error errInvalidMessageSize;  // "invalid message size"

inline constexpr uint32_t kMaxQueueCount = 1000;
inline constexpr size_t kMaxRecordSize = 10 * 1024 * 1024;  // 10485760
inline constexpr int kMaxHeaderSize = 32;
inline constexpr uint8_t kRecordMarker = 0x7E;
inline constexpr size_t kRecordOverhead = 6;
inline constexpr size_t kScratchSize = 1024;
inline constexpr char kTmpSuffix[] = "_tmp";

class FQueue {
 public:
  FQueue(std::string basedir, std::string name, std::string method, std::string dest)
      : basedir_(std::move(basedir)), name_(std::move(name)), method_(std::move(method)), dest_(std::move(dest)) {}

  const std::string& Name() const { return name_; }
  const std::string& Method() const { return method_; }
  const std::string& Dest() const { return dest_; }
  const std::string& BaseDir() const { return basedir_; }
  // basedir joined with name, cleaned.
  std::string String() const;

  // Creates the file with its header: written and synced under the "_tmp"
  // name, then renamed and reopened for appending.
  Result<std::unique_ptr<File>> Create(FileSystem& fs, const FQueueHeader& header) const;

  struct Opened {
    std::unique_ptr<File> file;  // positioned at the first record
    FQueueHeader header;
  };
  // Opens an existing queue file and checks its header.
  Result<Opened> OpenRead(FileSystem& fs, Clock& clock = SystemClock()) const;

 private:
  std::string basedir_;
  std::string name_;
  std::string method_;
  std::string dest_;
};

// A queue with a fresh name "src.dst.method.<uuid v4>.log" in basedir.
Result<FQueue> NewFQueue(std::string_view basedir, std::string_view src, std::string_view dst,
                         std::string_view method);

// The queue that a file name of that shape describes (for readers of the spool).
Result<FQueue> ParseFQueueName(std::string_view basedir, std::string_view filename);

// A header for max_count records kept for ttl, stamped with clock's time.
Result<FQueueHeader> NewFqueueHeader(int64_t max_count, Duration ttl, Clock& clock = SystemClock());

// Frames data as one record in scratch (reused; its capacity grows only for
// records that do not fit) and writes it with a single write call.
Error WriteFqueueData(File& out, std::vector<uint8_t>& scratch, std::string_view data);

// Closes f and removes it by its name; both results are ignored.
void teardownFile(FileSystem& fs, File& f);

// Reads the next record of a file opened with OpenRead into data. Returns
// false at a clean end of file; a bad marker or a record cut short is an error.
Result<bool> ReadRecord(File& f, std::string& data);

}  // namespace evr::fgw
