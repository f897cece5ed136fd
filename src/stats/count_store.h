// CountStore: the memory the rule tables count into and the journal of the
// submissions made from them, kept in a file of the runtime directory
// (tmpfs) that the next process of the daemon takes over, so that what a
// process counted outlives it: a crash, a kill, a restart or a reload.
//
// The region holds, for each rule, its entries (key and record) with their
// number and the rule's aggregate record; a backup of the one rule a
// submission is changing; and a ring of submissions (the JSON of their
// incidents) that were taken out of the tables but not yet delivered. Every
// change that must not be seen half done ends with one aligned store, so a
// process killed at any instruction leaves a region the next one can finish:
//   - counting adds an entry, then raises the number of entries;
//   - a submission backs a rule up, changes it, appends the rule's incidents
//     to the submission being built and then marks the rule as taken for
//     that submission (its generation); a rule found changed but not marked
//     is restored from the backup;
//   - a submission is committed to the ring by moving its end, delivered by
//     moving its start; the spool file and offset an append is about to use
//     are noted first, so that the next process can tell whether that append
//     happened.
// A region whose header does not check (layout version, sizes, checksum) or
// whose contents are out of bounds is reported and replaced, never used.
//
// Threads: a rule's section is used by whoever holds the rule (its lock or
// its thread); the journal by the one submitter thread. Open and the take-
// over run before any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch_journal.h"
#include "core/error.h"
#include "core/result.h"
#include "stats/incident.h"
#include "stats/limited_map.h"
#include "stats/stats.h"

namespace evr::stats {

enum class ruleKind : uint32_t { kIncoming = 1, kOutgoing = 2, kRequest = 3 };

// What the store keeps of a rule: the table's identity (name, kind, key
// limit) and what its incidents need when the rule is gone from a later
// rules file (reason and id).
struct ruleLayout {
  std::string name;
  ruleKind kind = ruleKind::kIncoming;
  int limit = 0;
  std::string reason;
  int64_t rule_id = 0;
};

// The part of the region that belongs to one rule (pointers into the
// mapping of this process).
// The region's own records (count_store.cpp).
struct sectionState;
struct regionHeader;
struct journalHeader;
struct entryHeader;
struct backupHeader;

struct ruleSection {
  int index = 0;
  ruleLayout layout;
  sectionState* state = nullptr;
  void* entries = nullptr;  // limitedMap<PacketStats or RequestStats>::Entry[limit]
  size_t entry_size = 0;
  BatchJournal* inflight = nullptr;  // the receiving thread's datagram, marked as packets are counted
  uint32_t* len() const;
  // The aggregate record of the rule (by kind).
  PacketStats* packetDropped() const;
  RequestStats* requestDropped() const;
};

// Process-wide counts of the stores, for the metrics page.
struct StoreCounters {
  std::atomic<uint64_t> TakenOver{0};        // regions taken over from an earlier process
  std::atomic<uint64_t> Lost{0};             // regions that failed their checks and were replaced
  std::atomic<uint64_t> DroppedEntries{0};   // submissions dropped from a full journal, oldest first
  std::atomic<uint64_t> DroppedIncidents{0};  // the incidents they held
  std::atomic<uint64_t> Pending{0};          // submissions waiting for delivery now
};
StoreCounters& ProcessStoreCounters();

// One submission of the journal.
struct journalEntry {
  uint64_t pos = 0;  // where it lives in the ring
  uint64_t gen = 0;
  uint64_t count = 0;  // incidents
  std::string payload;  // the JSON array
  std::string target;   // spool file an append of it began on ("" when none)
  uint64_t target_offset = 0;
};

class CountStore {
 public:
  ~CountStore();
  CountStore(const CountStore&) = delete;
  CountStore& operator=(const CountStore&) = delete;

  // What opening found, for the log (one line each).
  struct OpenReport {
    std::string path;
    bool taken_over = false;     // an earlier process's region is in use
    std::string lost;            // why an earlier region could not be used ("" when it could, or none was there)
    std::string not_kept;        // why the counts are kept in this process only ("" when they are kept in path)
    int keys = 0;                // keys in the tables taken over
    uint64_t pending = 0;        // submissions waiting in the journal taken over
    std::vector<std::string> gone_rules;  // rules of the earlier region not in these rules: their counts became a submission
    int restored_rule = -1;      // the rule restored from the backup (a submission cut short), or -1
    bool resumed_submission = false;  // a submission being built was completed from the rules it had taken
  };

  // Opens the store at path for these rules, taking over the region an
  // earlier process left there. A path that cannot be used (no directory,
  // another daemon holds it) gives a store in this process's memory with
  // report.not_kept saying why. An empty path: memory of this process only.
  static std::unique_ptr<CountStore> Open(const std::string& path, const std::vector<ruleLayout>& rules,
                                          OpenReport& report);
  // A store in this process's memory (tests, and runs without a runtime
  // directory).
  static std::unique_ptr<CountStore> InMemory(const std::vector<ruleLayout>& rules);

  // The section of rule i (the order of the rules given to Open).
  ruleSection& Section(int i) { return sections_[static_cast<size_t>(i)]; }
  int Rules() const { return static_cast<int>(sections_.size()); }
  // A random identity of the region, the same for every process that takes
  // it over: with a generation it names a submission everywhere.
  const std::string& RegionID() const { return region_id_; }
  const std::string& Path() const { return path_; }
  size_t Bytes() const { return size_; }
  // Bytes of the region per rule table of the given kind and key limit.
  static size_t SectionBytes(ruleKind kind, int limit);

  // ---- building a submission (submitter thread) ----
  // Opens the next submission: reserves room for its largest possible size,
  // dropping the oldest waiting submissions when the ring is full (logged
  // and counted). Returns its generation.
  uint64_t BeginSubmission();
  // Rule s is about to change for the open submission: backs it up.
  void BeginRule(ruleSection& s);
  // Rule s has changed; list is what was taken out of it. Appends their
  // JSON to the open submission and marks the rule as taken.
  void TakeRule(ruleSection& s, const std::vector<Incident>& list);
  // Closes the open submission: committed to the journal when it holds any
  // incident. Returns the incidents it holds.
  uint64_t EndSubmission();

  // ---- delivery (submitter thread) ----
  // The oldest waiting submission, if any.
  std::optional<journalEntry> Oldest();
  // The number of waiting submissions.
  uint64_t Waiting() const;
  // Notes that an append of e begins at offset of the spool file path.
  void NoteTarget(const journalEntry& e, std::string_view path, uint64_t offset);
  // e (the oldest waiting) has been delivered, or was refused for good.
  void Delivered(const journalEntry& e);

  // The datagram the NFLOG receiving thread is counting (see BatchJournal).
  BatchJournal* Inflight() { return inflight_.get(); }

  // The journal's capacity and the most one submission may take.
  size_t JournalBytes() const { return ring_cap_; }
  size_t MaxSubmissionBytes() const { return max_entry_; }

 private:
  CountStore() = default;

  Error layoutNew(const std::vector<ruleLayout>& rules);
  Error mapFrom(const std::vector<ruleLayout>* expect);  // the sections of a mapped, checked region
  Error check();                                          // bounds of everything mutable
  void recover(OpenReport& report);
  void adopt(CountStore& old, OpenReport& report);  // counts of another region into this new one
  void dropOldest();
  entryHeader* at(uint64_t pos) const;
  uint64_t nextPos(uint64_t pos) const;  // the position after the entry or wrap mark at pos
  void walk(const std::function<void(uint64_t pos, entryHeader*)>& fn) const;
  void appendData(std::string_view s);
  // Adds a whole submission (used while adopting an older region).
  void appendEntry(uint64_t gen, std::string_view data, uint64_t count, std::string_view target, uint64_t off);
  void refreshPending();

  std::string path_;
  int fd_ = -1;
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
  std::string region_id_;
  std::vector<ruleSection> sections_;
  regionHeader* hdr_ = nullptr;
  backupHeader* backup_ = nullptr;
  unsigned char* backup_data_ = nullptr;
  size_t backup_cap_ = 0;
  journalHeader* journal_ = nullptr;
  unsigned char* ring_ = nullptr;
  size_t ring_cap_ = 0;
  size_t max_entry_ = 0;
  std::unique_ptr<BatchJournal> inflight_;

  // the open submission (submitter thread)
  uint64_t open_pos_ = 0;
  uint64_t open_gen_ = 0;
  uint64_t open_len_ = 0;
  uint64_t open_count_ = 0;
};

// Room for the datagram being counted: one receive of the NFLOG socket, and
// a mark per packet it may hold.
inline constexpr size_t kInflightBytes = 256 * 1024;
inline constexpr size_t kInflightPackets = 8192;

// The count store's file in the runtime directory (below EVENTRELAY_ROOT).
inline constexpr char kCountStorePath[] = "/var/run/castellan-eventrelay/counts";

// The largest JSON one incident of a rule with this reason can take.
size_t maxIncidentBytes(std::string_view reason);

}  // namespace evr::stats
