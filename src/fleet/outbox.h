// The outbox of the fleet delivery path: every payload is a file of its own
// in one directory, written whole under a "_tmp" name, synced and renamed
// before the publisher sees it, and removed once the stream has acknowledged
// it. A file holds five queue-file records (method, message ID, enqueue time
// in Unix milliseconds, body, and a CRC-32 of the four as "crc32:<8 hex>");
// its name is its sequence number, so the oldest payload is the one with the
// lowest number, also after a restart. A file that fails its check is not
// published. The outbox is bounded by bytes: adding beyond the bound removes
// the oldest payloads first. One process at a time: Open takes an exclusive
// lock on the directory (the file ".lock" in it, holding the owner's pid).
// A directory removed while open is made again by the next Add. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <chrono>
#include <deque>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "core/result.h"

namespace evr::fleet {

inline constexpr char kOutboxSuffix[] = ".msg";

class Outbox {
 public:
  struct Entry {
    uint64_t seq = 0;
    int64_t bytes = 0;
    int64_t enqueued_ms = 0;
    bool from_earlier_process = false;  // found on disk at Open
  };

  struct Payload {
    std::string method;
    std::string msg_id;
    int64_t enqueued_ms = 0;
    std::string body;
  };
  struct Added {
    uint64_t seq = 0;
    std::string msg_id;
    std::vector<Payload> dropped;  // the oldest payloads removed to keep the bound (method and ID only)
    bool recreated = false;        // the directory had gone and was made again
    int64_t vanished = 0;          // payloads that went with it
  };

  // Opens (creating it when missing) the outbox in dir and locks it; an
  // error when another process holds it. Files an earlier process left half
  // written ("_tmp") are removed; files that cannot be read back or fail
  // their check are removed, each named in removed (the caller counts them
  // as lost).
  static Result<std::unique_ptr<Outbox>> Open(const std::string& dir, int64_t max_bytes,
                                              std::vector<std::string>& removed, FileSystem& fs = OsFs());
  ~Outbox();

  // Writes one payload under msg_id, or a fresh message ID (a random UUID)
  // when it is empty, and returns the ID; on an error nothing was added and
  // nothing dropped.
  Result<Added> Add(std::string_view method, std::string body, int64_t now_ms, std::string_view msg_id = {});

  // The oldest payload, if any.
  std::optional<Entry> Front();
  // The up to n oldest payloads, oldest first.
  std::vector<Entry> FrontN(size_t n);
  // Reads the payload of an entry back; an error when it has been removed
  // meanwhile (dropped for the bound) or cannot be read.
  Result<Payload> Read(const Entry& e);
  // Removes a payload (after its acknowledgement); removing one twice is
  // harmless. Whether it was still there. The payload leaves the outbox at
  // once; its file is unlinked by the outbox's remover thread, off the
  // caller's path (freeing a file's blocks can take milliseconds, for
  // instance with online discard). A file a crash leaves behind is published
  // again under its ID, and the stream keeps one copy.
  bool Remove(uint64_t seq);
  // Waits until every removed payload's file is gone.
  void Settle();
  // Sizes for the metrics.
  struct Totals {
    int64_t bytes = 0;
    int64_t payloads = 0;
    int64_t oldest_ms = 0;  // 0 when empty
  };
  Totals Sizes();
  const std::string& Dir() const { return dir_; }
  std::string PathOf(uint64_t seq) const;

 private:
  Outbox(std::string dir, int64_t max_bytes, FileSystem& fs) : dir_(std::move(dir)), max_bytes_(max_bytes), fs_(fs) {}
  void Remover();
  Result<Payload> ReadFile(const std::string& path);
  Totals SizesLocked() EVR_REQUIRES(mu_);
  Error Lock() EVR_REQUIRES(mu_);
  // Makes the directory again after it was removed; forgets the payloads
  // that went with it and returns how many.
  Result<int64_t> Recreate() EVR_REQUIRES(mu_);
  Error WriteFile(const std::string& path, const std::string& data);

  // constant after construction
  const std::string dir_;
  const int64_t max_bytes_;
  FileSystem& fs_;

  Mutex mu_;
  std::map<uint64_t, Entry> entries_ EVR_GUARDED_BY(mu_);
  int64_t bytes_ EVR_GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ EVR_GUARDED_BY(mu_) = 1;
  int lock_fd_ EVR_GUARDED_BY(mu_) = -1;
  // Payloads this process added, kept in memory up to kCacheBytes so that
  // publishing them reads no file; the file stays the record.
  std::map<uint64_t, std::shared_ptr<const Payload>> cache_ EVR_GUARDED_BY(mu_);
  int64_t cache_bytes_ EVR_GUARDED_BY(mu_) = 0;
  static constexpr int64_t kCacheBytes = 4 << 20;
  void Uncache(uint64_t seq) EVR_REQUIRES(mu_);
  std::deque<std::string> doomed_ EVR_GUARDED_BY(mu_);  // files of removed payloads, to unlink
  bool unlinking_ EVR_GUARDED_BY(mu_) = false;          // the remover holds one it took
  bool closing_ EVR_GUARDED_BY(mu_) = false;
  int settling_ EVR_GUARDED_BY(mu_) = 0;  // Settle calls waiting
  std::chrono::steady_clock::time_point last_remove_ EVR_GUARDED_BY(mu_){};
  static constexpr std::chrono::milliseconds kUnlinkQuiet{200};
  CondVar doomed_cv_;
  std::thread remover_;
};

// Payload's encoding in its file, and the reverse (for the reader tests); the
// reverse fails on a file cut short, garbage or a checksum that does not match.
std::string EncodePayload(const Outbox::Payload& p);
Result<Outbox::Payload> DecodePayload(File& f);

}  // namespace evr::fleet
