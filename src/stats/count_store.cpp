/*
 * Keeps per-rule packet and request counts, plus the submissions waiting to be delivered, in one
 * mapped region, so that they outlive the process when the region is a file. Open maps an earlier
 * region, runs mapFrom, check and recover over it in that order, and either returns it or moves
 * its contents into a new one with adopt. A submission runs BeginSubmission, then BeginRule and
 * TakeRule around each rule's change, then EndSubmission; a backup of one rule and generation
 * numbers let recover finish or undo a broken-off one. Oldest, NoteTarget and Delivered serve
 * delivery from the ring's head.
 */
#include "stats/count_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <random>

#include <fmt/format.h>

#include "logger/logger.h"

namespace evr::stats {

namespace {

constexpr char kMagic[8] = {'E', 'V', 'R', 'C', 'O', 'U', 'N', 'T'};
// Raise this when a stored field changes its meaning but not its size or place: the fingerprint
// hashes sizes and offsets and would not notice.
constexpr uint32_t kLayoutVersion = 1;
constexpr size_t kPage = 4096;
constexpr size_t kMaxTarget = 1024;
constexpr size_t kMinRing = size_t{8} << 20;
// mapFrom refuses a rule with a larger or a negative limit, also in a region just laid out, where
// InMemory and Open turn the refusal into a thrown logic_error.
constexpr int kMaxLimit = 1 << 20;
// Entry marks in the journal ring.
constexpr uint32_t kEntryBuilding = 0x424c4431;  // being built (or committed, when inside the ring)
constexpr uint32_t kEntryPending = 0x50454e31;   // committed, waiting for delivery
constexpr uint32_t kWrap = 0x57524150;           // the ring goes on at its start

// Large enough for either record, so sectionState has one size whatever the rule's kind.
constexpr size_t kDroppedBytes = std::max(sizeof(PacketStats), sizeof(RequestStats));

// Rounds up to a multiple of to, which must not be zero: 5000 to 4096 gives 9095 / 4096 = 2 pages,
// 8192 bytes; an exact multiple stays as it is.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Passing an earlier result as h continues that hash, so hashing two pieces in turn equals hashing
// them joined. mapFrom relies on this to check a checksum that layoutNew made in one pass.
uint64_t fnv(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Pairs with publish: a reader that sees a published tail or mark also sees the bytes stored
// before it. The const_cast is there because atomic_ref needs a non-const object; nothing is
// written.
template <class T>
T load(const T& v) {
  return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}
// Stores v after the writes that came before it in the code. The recovery rules depend on that
// order, since a process can end between any two stores and the next one finds the shared pages as
// they were left.
template <class T>
void publish(T& v, T value) {
  std::atomic_ref<T>(v).store(value, std::memory_order_release);
}

// Reads the byte through memcpy, because loading a bool that holds something other than 0 or 1 is
// undefined, and bytes from a file may hold anything.
bool saneBool(const bool& b) {
  unsigned char c;
  std::memcpy(&c, &b, 1);
  return c <= 1;
}

// As with saneBool, the byte is looked at before the value is used as an enum. A kind added after
// kUIDGID has to raise this bound, or check refuses the region.
bool saneKey(const eventKey& k) {
  unsigned char c;
  std::memcpy(&c, &k.kind, 1);
  return c <= eventKey::kUIDGID;
}

bool saneRecord(const PacketStats& r) { return r.DestinationPorts.Sane() && saneBool(r.FirstSeen.local); }
bool saneRecord(const RequestStats& r) { return saneBool(r.FirstSeen.local); }

// Four zero-padded groups of eight hex digits make 32 characters, which leaves room for the
// closing zero in the header's 40-byte region_id.
std::string randomID() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

using packetEntry = limitedMap<PacketStats>::Entry;
using requestEntry = limitedMap<RequestStats>::Entry;

// Both kinds other than kRequest keep packet entries. A kind with a record of its own needs a case
// here and in layoutNew, check and adopt, which split the kinds the same way.
size_t entrySize(ruleKind k) { return k == ruleKind::kRequest ? sizeof(requestEntry) : sizeof(packetEntry); }

}  // namespace

// ---- the region's records (all offsets from the region's start) ----

struct regionHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_bytes;
  uint64_t fingerprint;
  uint64_t total;
  char region_id[40];
  uint32_t nrules;
  uint32_t pad;
  uint64_t rules_off;
  uint64_t strings_off, strings_len;
  uint64_t backup_off, backup_cap;
  uint64_t journal_off, ring_cap;
  uint64_t max_entry;
  uint64_t inflight_off;
  uint64_t checksum;  // of this header (with 0 here), the rule records and the strings
};

namespace {
struct ruleDesc {
  uint32_t kind;
  int32_t limit;
  uint64_t name_off, name_len, reason_off, reason_len;  // in the strings
  int64_t rule_id;
  uint64_t state_off, entries_off;
};
}  // namespace

struct sectionState {
  // Compared with a submission's generation to tell whether this rule's incidents are in it. Zero
  // means none was ever taken, which is why generations start at 1.
  uint64_t commit_gen;  // the last submission that took this rule's incidents
  // Both values run over the whole submission and not just this rule, so the largest among the
  // rules that took part describes the whole entry.
  uint64_t frag_end;    // that submission's length after this rule's incidents
  uint64_t frag_count;  // and its number of incidents
  uint32_t len;         // entries in use
  uint32_t pad;
  // layoutNew constructs a RequestStats or a PacketStats here by the rule's kind; the alignment
  // holds because state_off is a multiple of 16.
  alignas(16) unsigned char dropped[kDroppedBytes];  // the aggregate record
};

// Holds one rule at a time, so BeginRule and TakeRule must be paired before the next rule begins.
// The data after it starts at the next multiple of 16.
struct backupHeader {
  uint32_t valid;
  uint32_t rule;
  uint64_t gen;
  // then a sectionState and the rule's entries
};

namespace {
struct inflightHeader {
  uint32_t len;
  uint32_t pad;
  // The division drops a remainder, so kInflightPackets has to be a multiple of 64 for each packet
  // to have its bit.
  uint64_t bits[kInflightPackets / 64];
  // then kInflightBytes of datagram
};
constexpr size_t kInflightArea = (sizeof(inflightHeader) + kInflightBytes + kPage - 1) / kPage * kPage;
}  // namespace

// head and tail are running positions that only grow; the place in the ring is the position modulo
// ring_cap. Equal values mean an empty journal, and tail - head is the space in use, skipped bytes
// at the ring's end included.
struct journalHeader {
  uint64_t head;  // the oldest waiting submission
  uint64_t tail;  // after the newest committed one
  uint64_t next_gen;
};

// Lies directly before its data, a comma-joined list of incidents without the outer brackets.
// While the entry is being built it sits at tail, outside the committed range, and its size is
// only the upper bound.
struct entryHeader {
  uint32_t magic;
  uint32_t target_len;  // 0: no append begun
  uint64_t gen;
  uint64_t size;  // of the entry in the ring
  uint64_t data_len;
  uint64_t count;
  // Has a meaning only while target_len is not zero.
  uint64_t target_offset;
  char target[kMaxTarget];
};

uint32_t* ruleSection::len() const { return &state->len; }
// For packet rules only: the buffer holds whichever record layoutNew constructed for the kind, so
// asking a request rule for this would read the wrong type.
PacketStats* ruleSection::packetDropped() const {
  return std::launder(reinterpret_cast<PacketStats*>(state->dropped));
}
RequestStats* ruleSection::requestDropped() const {
  return std::launder(reinterpret_cast<RequestStats*>(state->dropped));
}

StoreCounters& ProcessStoreCounters() {
  static StoreCounters* c = new StoreCounters();  // never destroyed: read by late monitors
  return *c;
}

// A reason of 10 bytes gives 1024 + 60 = 1084. The journal's entry size is built from this, so an
// incident that gains fields needs a bigger constant, or TakeRule may run out of room and drop
// incidents.
size_t maxIncidentBytes(std::string_view reason) {
  // The fixed keys, an address of at most 43 characters, five 20-digit
  // numbers, the record with its nine flags and 40 ports; the reason escaped
  // at worst as six characters a byte; the comma before it.
  return 1024 + 6 * reason.size();
}

namespace {

// Hashes the sizes and offsets of the records in the tables, so a build that lays them out
// differently refuses the region instead of misreading it. ruleDesc, journalHeader and entryHeader
// are not in the list: a change to them needs a new kLayoutVersion.
uint64_t fingerprint() {
  const uint64_t parts[] = {
      kLayoutVersion, sizeof(sectionState), alignof(sectionState), sizeof(packetEntry), alignof(packetEntry),
      sizeof(requestEntry), alignof(requestEntry), sizeof(PacketStats), sizeof(RequestStats), sizeof(eventKey),
      sizeof(limitedSet), sizeof(statsTime), sizeof(SysTime), offsetof(PacketStats, DestinationPorts),
      offsetof(PacketStats, FirstSeen), offsetof(PacketStats, LastSeen), offsetof(RequestStats, FirstSeen),
      offsetof(RequestStats, LastSeen), offsetof(statsTime, local), offsetof(packetEntry, value),
      offsetof(requestEntry, value)};
  return fnv(parts, sizeof parts);
}

struct sizes {
  size_t header = 0;  // header, rule records and strings
  std::vector<size_t> sections;
  size_t backup = 0;
  size_t ring = 0;
  size_t max_entry = 0;
  size_t total = 0;
};

// Works out the region from the rules alone, so the same rules give the same size. layoutNew calls
// it again and refuses to work on a region of another size.
sizes sizesFor(const std::vector<ruleLayout>& rules) {
  sizes s;
  size_t strings = 0;
  for (const ruleLayout& r : rules) strings += r.name.size() + r.reason.size();
  s.header = roundUp(roundUp(sizeof(regionHeader), 8) + rules.size() * sizeof(ruleDesc) + strings, kPage);
  size_t biggest = 0, all = 0, widest = 0;
  for (const ruleLayout& r : rules) {
    const size_t bytes = CountStore::SectionBytes(r.kind, r.limit);
    s.sections.push_back(bytes);
    // The single backup has to take the state and the full table of the largest rule; mapFrom
    // checks this again for each rule.
    biggest = std::max(biggest, sizeof(sectionState) + static_cast<size_t>(std::max(r.limit, 0)) * entrySize(r.kind));
    const size_t one = maxIncidentBytes(r.reason);
    // At most 50 incidents for a rule's own keys, and one more for its aggregate.
    all += (1 + static_cast<size_t>(std::clamp(r.limit, 0, 50))) * one;
    widest = std::max(widest, one);
  }
  const size_t n = rules.size();
  // The smaller of two bounds. With three rules of limit 100 and empty reasons, the sum over the
  // rules is 3 * 51 * 1024 = 156672, while 50 shared incidents plus one aggregate a rule give 53 *
  // 1024 = 54272, so the second is used.
  const size_t data = std::min(all, (std::max<size_t>(50, n) + n) * widest) + 2;
  s.max_entry = roundUp(sizeof(entryHeader) + data, 8);
  s.backup = roundUp(roundUp(sizeof(backupHeader), 16) + biggest, kPage);
  // Four entries of the largest size fit at least. mapFrom insists on the same ratio, and
  // BeginSubmission needs it: a skip to the ring's start plus a new entry then always fits once
  // older ones are dropped.
  s.ring = roundUp(std::max(kMinRing, 4 * s.max_entry), kPage);
  s.total = s.header;
  for (size_t b : s.sections) s.total += b;
  s.total += s.backup + kInflightArea + kPage + s.ring;  // the journal's header has a page of its own
  return s;
}

}  // namespace

// A negative limit counts as zero here, which leaves the state alone. Whole pages keep the next
// section, and its 16-byte alignment, on a page boundary.
size_t CountStore::SectionBytes(ruleKind kind, int limit) {
  return roundUp(sizeof(sectionState) + static_cast<size_t>(std::max(limit, 0)) * entrySize(kind), kPage);
}

// Closing the descriptor also gives up the lock on the file, so another process can open the
// region from then on.
CountStore::~CountStore() {
  if (base_ != nullptr) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
}

// ---- a new region ----

Error CountStore::layoutNew(const std::vector<ruleLayout>& rules) {
  const sizes sz = sizesFor(rules);
  if (sz.total != size_) return Error::New("count store: region size does not match its rules");
  std::memset(base_, 0, sz.header);
  hdr_ = reinterpret_cast<regionHeader*>(base_);
  std::memcpy(hdr_->magic, kMagic, sizeof kMagic);
  hdr_->version = kLayoutVersion;
  hdr_->header_bytes = sizeof(regionHeader);
  hdr_->fingerprint = fingerprint();
  hdr_->total = size_;
  // Open sets the identifier beforehand when it replaces an earlier region, so that it carries
  // over with the generation numbers.
  if (region_id_.empty()) region_id_ = randomID();
  std::memcpy(hdr_->region_id, region_id_.data(), std::min(region_id_.size(), sizeof(hdr_->region_id) - 1));
  hdr_->nrules = static_cast<uint32_t>(rules.size());
  hdr_->rules_off = roundUp(sizeof(regionHeader), 8);
  hdr_->strings_off = hdr_->rules_off + rules.size() * sizeof(ruleDesc);
  auto* descs = reinterpret_cast<ruleDesc*>(base_ + hdr_->rules_off);
  // str runs through the strings while off runs through the sections. Together with the backup,
  // datagram area and journal that follow, off must advance by the same amounts that sizesFor
  // added up.
  size_t str = hdr_->strings_off, off = sz.header;
  for (size_t i = 0; i < rules.size(); ++i) {
    const ruleLayout& r = rules[i];
    ruleDesc& d = descs[i];
    d.kind = static_cast<uint32_t>(r.kind);
    d.limit = r.limit;
    d.rule_id = r.rule_id;
    d.name_off = str;
    d.name_len = r.name.size();
    std::memcpy(base_ + str, r.name.data(), r.name.size());
    str += r.name.size();
    d.reason_off = str;
    d.reason_len = r.reason.size();
    std::memcpy(base_ + str, r.reason.data(), r.reason.size());
    str += r.reason.size();
    d.state_off = off;
    d.entries_off = off + sizeof(sectionState);
    off += sz.sections[i];
  }
  hdr_->strings_len = str - hdr_->strings_off;
  hdr_->backup_off = off;
  hdr_->backup_cap = sz.backup;
  off += sz.backup;
  hdr_->inflight_off = off;
  off += kInflightArea;
  hdr_->journal_off = off;
  hdr_->ring_cap = sz.ring;
  hdr_->max_entry = sz.max_entry;
  // The field is zero while the hash is made, and mapFrom zeroes it in a copy. The sum ends at the
  // last string, so tables and journal can change without touching it.
  hdr_->checksum = 0;
  hdr_->checksum = fnv(base_, str);
  if (Error err = mapFrom(&rules)) return err;
  // Fresh tables: no entries, zero aggregates.
  for (ruleSection& s : sections_) {
    std::memset(s.state, 0, sizeof(sectionState));
    if (s.layout.kind == ruleKind::kRequest) {
      new (s.state->dropped) RequestStats(newRequestStats(statsTime::Local(nowFn())));
    } else {
      new (s.state->dropped) PacketStats(newPacketStats());
    }
  }
  std::memset(backup_, 0, sizeof(backupHeader));
  std::memset(base_ + hdr_->inflight_off, 0, sizeof(inflightHeader));
  std::memset(journal_, 0, sizeof(journalHeader));
  // Zero stands for no submission in commit_gen, and check refuses a next_gen of zero.
  journal_->next_gen = 1;
  return {};
}

// ---- reading a region ----

Error CountStore::mapFrom(const std::vector<ruleLayout>* expect) {
  hdr_ = reinterpret_cast<regionHeader*>(base_);
  if (size_ < sizeof(regionHeader)) return Error::New(fmt::format("{} bytes are too few for its header", size_));
  if (std::memcmp(hdr_->magic, kMagic, sizeof kMagic) != 0) return Error::New("it does not begin as a count store");
  if (hdr_->version != kLayoutVersion)
    return Error::New(fmt::format("layout version {}, this program has {}", hdr_->version, kLayoutVersion));
  if (hdr_->header_bytes != sizeof(regionHeader) || hdr_->fingerprint != fingerprint())
    return Error::New("its records are laid out differently from this program's");
  if (hdr_->total != size_) return Error::New(fmt::format("it says {} bytes but has {}", hdr_->total, size_));
  // Comparing len with what is left after off, instead of adding the two, keeps huge values from a
  // damaged file from wrapping round to a small sum.
  const auto inside = [&](uint64_t off, uint64_t len) { return off <= size_ && len <= size_ - off; };
  if (hdr_->nrules > 100000 || !inside(hdr_->rules_off, uint64_t{hdr_->nrules} * sizeof(ruleDesc)) ||
      hdr_->strings_off != hdr_->rules_off + uint64_t{hdr_->nrules} * sizeof(ruleDesc) ||
      !inside(hdr_->strings_off, hdr_->strings_len))
    return Error::New("its rule records are out of bounds");
  {
    // A copy, so that the stored checksum in the mapping stays as it is while the header is hashed
    // with zero in its place.
    regionHeader copy = *hdr_;
    copy.checksum = 0;
    uint64_t sum = fnv(&copy, sizeof copy);
    sum = fnv(base_ + sizeof(regionHeader), hdr_->strings_off + hdr_->strings_len - sizeof(regionHeader), sum);
    if (sum != hdr_->checksum) return Error::New("its header checksum does not match");
  }
  if (!inside(hdr_->backup_off, hdr_->backup_cap) || hdr_->backup_cap < sizeof(backupHeader) + sizeof(sectionState) ||
      !inside(hdr_->journal_off, kPage + hdr_->ring_cap) || hdr_->ring_cap < 4 * sizeof(entryHeader) ||
      hdr_->max_entry < sizeof(entryHeader) || hdr_->max_entry > hdr_->ring_cap / 4 || hdr_->ring_cap % 8 != 0)
    return Error::New("its backup or journal is out of bounds");
  if (!inside(hdr_->inflight_off, kInflightArea) || hdr_->inflight_off % kPage != 0)
    return Error::New("its datagram area is out of bounds");
  region_id_.assign(hdr_->region_id, strnlen(hdr_->region_id, sizeof(hdr_->region_id) - 1));
  {
    auto* ih = reinterpret_cast<inflightHeader*>(base_ + hdr_->inflight_off);
    // Works directly on the mapped bytes, so the datagram and its marks are still there for the
    // next process. The sections keep a raw pointer to this object and must not be used after it
    // is replaced.
    inflight_ = std::make_unique<BatchJournal>(base_ + hdr_->inflight_off + sizeof(inflightHeader), kInflightBytes,
                                               &ih->len, ih->bits, kInflightPackets);
  }
  backup_ = reinterpret_cast<backupHeader*>(base_ + hdr_->backup_off);
  backup_data_ = base_ + hdr_->backup_off + roundUp(sizeof(backupHeader), 16);
  backup_cap_ = hdr_->backup_cap - roundUp(sizeof(backupHeader), 16);
  journal_ = reinterpret_cast<journalHeader*>(base_ + hdr_->journal_off);
  ring_ = base_ + hdr_->journal_off + kPage;
  ring_cap_ = hdr_->ring_cap;
  max_entry_ = hdr_->max_entry;

  sections_.clear();
  const auto* descs = reinterpret_cast<const ruleDesc*>(base_ + hdr_->rules_off);
  for (uint32_t i = 0; i < hdr_->nrules; ++i) {
    const ruleDesc& d = descs[i];
    // These numbers are ruleKind's values as stored in the file, so renumbering the enum would
    // change what existing regions mean.
    if (d.kind < 1 || d.kind > 3 || d.limit < 0 || d.limit > kMaxLimit)
      return Error::New(fmt::format("rule record {} is not valid", i));
    ruleSection s;
    s.index = static_cast<int>(i);
    s.layout.kind = static_cast<ruleKind>(d.kind);
    s.layout.limit = d.limit;
    s.layout.rule_id = d.rule_id;
    s.entry_size = entrySize(s.layout.kind);
    const uint64_t strings_end = hdr_->strings_off + hdr_->strings_len;
    if (d.name_off < hdr_->strings_off || d.name_off > strings_end || d.name_len > strings_end - d.name_off ||
        d.reason_off < hdr_->strings_off || d.reason_off > strings_end || d.reason_len > strings_end - d.reason_off ||
        d.state_off % 16 != 0 || !inside(d.state_off, sizeof(sectionState)) ||
        d.entries_off != d.state_off + sizeof(sectionState) ||
        !inside(d.entries_off, uint64_t(d.limit) * s.entry_size) ||
        backup_cap_ < sizeof(sectionState) + uint64_t(d.limit) * s.entry_size)
      return Error::New(fmt::format("rule record {} is out of bounds", i));
    s.layout.name.assign(reinterpret_cast<const char*>(base_ + d.name_off), d.name_len);
    s.layout.reason.assign(reinterpret_cast<const char*>(base_ + d.reason_off), d.reason_len);
    s.state = reinterpret_cast<sectionState*>(base_ + d.state_off);
    s.entries = base_ + d.entries_off;
    s.inflight = inflight_.get();
    sections_.push_back(std::move(s));
  }
  if (expect != nullptr && expect->size() != sections_.size()) return Error::New("count store: rule count differs");
  return {};
}

// Gives a header only where one fits before the ring's end, so callers compare the bytes left with
// sizeof(entryHeader) first.
entryHeader* CountStore::at(uint64_t pos) const {
  return reinterpret_cast<entryHeader*>(ring_ + pos % ring_cap_);
}

// Steps to the next entry or to the ring's start. In a ring of 8388608 bytes, 608 are left at
// 8388000, too few for the 1072 bytes of a header, so no mark could be written there and the step
// goes to 8388608, which is place 0. With more space left, the kWrap mark says the same.
uint64_t CountStore::nextPos(uint64_t pos) const {
  const uint64_t phys = pos % ring_cap_;
  if (ring_cap_ - phys < sizeof(entryHeader)) return pos + (ring_cap_ - phys);
  const entryHeader* e = at(pos);
  if (load(e->magic) == kWrap) return pos + (ring_cap_ - phys);
  return pos + e->size;
}

// Calls fn for committed entries from the oldest on, passing over the skipped stretches. It trusts
// each entry's size to move ahead, so on a region from a file it may run only after check.
void CountStore::walk(const std::function<void(uint64_t, entryHeader*)>& fn) const {
  const uint64_t tail = load(journal_->tail);
  for (uint64_t pos = load(journal_->head); pos < tail; pos = nextPos(pos)) {
    const uint64_t phys = pos % ring_cap_;
    if (ring_cap_ - phys < sizeof(entryHeader) || load(at(pos)->magic) == kWrap) continue;
    fn(pos, at(pos));
  }
}

// Covers what the header checksum cannot, since these parts change all the time. It must come
// before recover, which copies by len and walks the journal without bounds checks of its own.
Error CountStore::check() {
  const uint64_t next_gen = journal_->next_gen;
  for (ruleSection& s : sections_) {
    const sectionState& st = *s.state;
    if (st.len > static_cast<uint32_t>(s.layout.limit))
      return Error::New(fmt::format("rule {} holds {} entries, more than its {}", s.layout.name, st.len, s.layout.limit));
    // A rule can only carry a generation that was handed out, and next_gen is the first one that
    // was not.
    if (st.commit_gen >= next_gen && st.commit_gen != 0)
      return Error::New(fmt::format("rule {} was taken by a submission that never began", s.layout.name));
    bool sane = true;
    if (s.layout.kind == ruleKind::kRequest) {
      sane = saneRecord(*s.requestDropped());
      auto* e = static_cast<requestEntry*>(s.entries);
      for (uint32_t i = 0; sane && i < st.len; ++i) sane = saneKey(e[i].key) && saneRecord(e[i].value);
    } else {
      sane = saneRecord(*s.packetDropped());
      auto* e = static_cast<packetEntry*>(s.entries);
      for (uint32_t i = 0; sane && i < st.len; ++i) sane = saneKey(e[i].key) && saneRecord(e[i].value);
    }
    if (!sane) return Error::New(fmt::format("rule {} holds a record that is not valid", s.layout.name));
  }
  if (reinterpret_cast<const inflightHeader*>(base_ + hdr_->inflight_off)->len > kInflightBytes)
    return Error::New("its datagram is larger than its area");
  if (backup_->valid > 1) return Error::New("its backup mark is not valid");
  if (backup_->valid == 1) {
    if (backup_->rule >= sections_.size()) return Error::New("its backup names no rule");
    const ruleSection& s = sections_[backup_->rule];
    sectionState st;
    // Copied out, because the backup is raw bytes and has not been put back into a section yet.
    std::memcpy(&st, backup_data_, sizeof st);
    if (st.len > static_cast<uint32_t>(s.layout.limit)) return Error::New("its backup holds too many entries");
  }
  const uint64_t head = journal_->head, tail = journal_->tail;
  if (head > tail || tail - head > ring_cap_ || next_gen == 0) return Error::New("its journal bounds are not valid");
  uint64_t pos = head;
  while (pos < tail) {
    const uint64_t phys = pos % ring_cap_;
    if (ring_cap_ - phys >= sizeof(entryHeader)) {
      const entryHeader* e = at(pos);
      if (e->magic != kWrap) {
        // A building mark is accepted inside the ring: EndSubmission moves tail first, and a
        // process that ended right after that left a complete entry with the old mark.
        if (e->magic != kEntryPending && e->magic != kEntryBuilding)
          return Error::New(fmt::format("its journal has no entry at {}", pos));
        // The lower bound on size makes each step go forward, so the loop ends even on damaged
        // data; the upper one keeps an entry from crossing the ring's end.
        if (e->size < sizeof(entryHeader) || e->size > ring_cap_ - phys || e->size % 8 != 0 ||
            e->data_len > e->size - sizeof(entryHeader) || e->target_len > kMaxTarget || e->gen >= next_gen)
          return Error::New(fmt::format("its journal entry at {} is not valid", pos));
      }
    }
    pos = nextPos(pos);
  }
  // The last entry has to end exactly at tail; a step past it means a wrong size somewhere.
  if (pos != tail) return Error::New("its journal entries overrun its end");
  return {};
}

void CountStore::recover(OpenReport& report) {
  // A rule changed by a submission that did not take its incidents: as it
  // was before.
  if (backup_->valid == 1) {
    ruleSection& s = sections_[backup_->rule];
    // Equal generations mean TakeRule reached its commit, so the changed table is right and the
    // backup is merely stale. Otherwise the rule was being changed, and its counts go back to
    // where BeginRule found them.
    if (s.state->commit_gen != backup_->gen) {
      std::memcpy(s.state, backup_data_, sizeof(sectionState));
      std::memcpy(s.entries, backup_data_ + sizeof(sectionState), size_t{s.state->len} * s.entry_size);
      report.restored_rule = static_cast<int>(backup_->rule);
    }
    publish(backup_->valid, 0u);
  }
  // A submission being built: whatever the rules had given it is committed.
  const uint64_t tail = journal_->tail;
  if (ring_cap_ - tail % ring_cap_ >= sizeof(entryHeader)) {
    entryHeader* e = at(tail);
    // The place at tail may hold leftovers of older entries. Only one with the last generation
    // handed out can be the submission that was open.
    if (e->magic == kEntryBuilding && e->gen == journal_->next_gen - 1 && e->gen != 0) {
      uint64_t len = 0, count = 0;
      for (const ruleSection& s : sections_) {
        if (s.state->commit_gen != e->gen) continue;
        // If rule A ended at 300 bytes with 2 incidents and B at 750 with 5, the entry gets 750
        // bytes and 5 incidents, and its size is 1072 + 750 = 1822 rounded up to 1824. Bytes of a
        // rule that had not committed lie beyond that and are left out.
        len = std::max(len, s.state->frag_end);
        count = std::max(count, s.state->frag_count);
      }
      if (count > 0 && sizeof(entryHeader) + len <= max_entry_) {
        e->data_len = len;
        e->count = count;
        e->size = roundUp(sizeof(entryHeader) + len, 8);
        e->target_len = 0;
        publish(journal_->tail, tail + e->size);
        publish(e->magic, kEntryPending);
        report.resumed_submission = true;
      } else {
        // No rule had given anything up, so the entry is void and its space is used again.
        publish(e->magic, 0u);
      }
    }
  }
  refreshPending();
}

// The counter belongs to the process, and this overwrites it with the number waiting in this
// store.
void CountStore::refreshPending() { ProcessStoreCounters().Pending.store(Waiting(), std::memory_order_relaxed); }

// ---- opening ----

namespace {

struct mapping {
  int fd = -1;
  unsigned char* base = nullptr;
  size_t size = 0;
};

// The descriptor is passed through and not taken over: when mapping fails, closing it is still up
// to the caller.
Result<mapping> mapFile(int fd, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error::Errno("mmap", errno);
  return mapping{fd, static_cast<unsigned char*>(p), size};
}

}  // namespace

// Uses the same layout in anonymous memory, so the rest of the class works unchanged, but the
// counts end with the process. Throws when no memory can be mapped or the rules cannot be laid
// out.
std::unique_ptr<CountStore> CountStore::InMemory(const std::vector<ruleLayout>& rules) {
  std::unique_ptr<CountStore> s(new CountStore());
  s->size_ = sizesFor(rules).total;
  void* p = ::mmap(nullptr, s->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  s->base_ = static_cast<unsigned char*>(p);
  if (Error err = s->layoutNew(rules)) throw std::logic_error(err.Message());
  return s;
}

namespace {

// Order counts as well: the same rules listed differently are not the same, and Open then builds a
// new region and moves the tables by name.
bool sameRules(const std::vector<ruleSection>& have, const std::vector<ruleLayout>& want) {
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const ruleLayout& a = have[i].layout;
    const ruleLayout& b = want[i];
    if (a.name != b.name || a.kind != b.kind || a.limit != b.limit || a.reason != b.reason || a.rule_id != b.rule_id)
      return false;
  }
  return true;
}

// Creates the file for a new region next to path (locked, sized) and returns
// its descriptor.
Result<int> createFile(const std::string& tmp, size_t size) {
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Errno("create " + tmp, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);
    return Error::Errno("lock " + tmp, e);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Errno("size " + tmp, e);
  }
  return fd;
}

}  // namespace

std::unique_ptr<CountStore> CountStore::Open(const std::string& path, const std::vector<ruleLayout>& rules,
                                             OpenReport& report) {
  report = OpenReport{};
  report.path = path;
  if (path.empty()) {
    report.not_kept = "no place for it was given";
    return InMemory(rules);
  }
  // The region an earlier process left, when it is there and usable.
  std::unique_ptr<CountStore> old;
  // O_NOFOLLOW makes a symbolic link at the path fail with ELOOP, which is handled below by
  // removing the link and starting afresh.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) {
    const int e = errno;
    if (e == ELOOP) {
      report.lost = "it is a symbolic link";
      ::unlink(path.c_str());
    } else {
      report.not_kept = Error::Errno("open " + path, e).Message();
      return InMemory(rules);
    }
  }
  if (fd >= 0) {
    // The lock stays with the descriptor for the store's whole life, so two processes never count
    // in the same file. A second one works in memory instead.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      report.not_kept = fmt::format("{} is in use by another process", path);
      ::close(fd);
      return InMemory(rules);
    }
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) != 0) {
      why = Error::Errno("stat", errno).Message();
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
      why = "it is not a private file of this user";
    } else if (static_cast<size_t>(st.st_size) < sizeof(regionHeader)) {
      why = fmt::format("{} bytes are too few for its header", st.st_size);
    } else {
      auto m = mapFile(fd, static_cast<size_t>(st.st_size));
      if (!m.ok()) {
        why = m.error().Message();
      } else {
        old.reset(new CountStore());
        old->path_ = path;
        old->fd_ = fd;
        old->base_ = m->base;
        old->size_ = m->size;
        // From here the store owns the descriptor. Without this it would be closed twice, or
        // closed under a store that relies on its lock.
        fd = -1;
        Error err = old->mapFrom(nullptr);
        if (!err) err = old->check();
        if (err) {
          why = err.Message();
          old.reset();
        }
      }
    }
    if (fd >= 0) ::close(fd);
    if (!why.empty()) {
      report.lost = why;
      ProcessStoreCounters().Lost.fetch_add(1, std::memory_order_relaxed);
      old.reset();
    }
  }
  if (old) {
    // Has to come before the lines below: it may restore a rule's table, which changes the key
    // count, and it sets the Pending counter that is read for the report.
    old->recover(report);
    ProcessStoreCounters().TakenOver.fetch_add(1, std::memory_order_relaxed);
    report.taken_over = true;
    for (const ruleSection& s : old->sections_) report.keys += static_cast<int>(s.state->len);
    report.pending = ProcessStoreCounters().Pending.load(std::memory_order_relaxed);
    if (sameRules(old->sections_, rules)) return old;
  }
  // A new region, under a name of its own until it is whole.
  const std::string tmp = path + ".new";
  const size_t size = sizesFor(rules).total;
  // What an earlier region held moves into this process's memory when no
  // new file can be had: the old file goes, so that no later process
  // delivers it a second time.
  const auto inMemory = [&](std::string why) {
    report.not_kept = std::move(why);
    auto mem = InMemory(rules);
    if (old) {
      mem->adopt(*old, report);
      ::unlink(path.c_str());
    }
    return mem;
  };
  auto nfd = createFile(tmp, size);
  if (!nfd.ok()) return inMemory(nfd.error().Message());
  std::unique_ptr<CountStore> s(new CountStore());
  s->path_ = path;
  s->fd_ = *nfd;
  s->size_ = size;
  auto m = mapFile(*nfd, size);
  if (!m.ok()) {
    ::unlink(tmp.c_str());
    return inMemory(m.error().Message());
  }
  s->base_ = m->base;
  if (old) s->region_id_ = old->region_id_;
  if (Error err = s->layoutNew(rules)) throw std::logic_error(err.Message());
  if (old) s->adopt(*old, report);
  // rename swaps the files in one step, so the path names either the old region or the complete
  // new one. If it fails, the mapping still works after the unlink and this process counts on in a
  // file without a name.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    report.not_kept = Error::Errno(fmt::format("rename {} to {}", tmp, path), errno).Message();
    ::unlink(tmp.c_str());
    if (old) ::unlink(path.c_str());  // its counts are in this region now
  }
  s->refreshPending();
  return s;
}

// Takes what old holds into this new region: the tables of the rules both
// have, every waiting submission, and the counts of rules this one lacks as
// one more submission.
void CountStore::adopt(CountStore& old, OpenReport& report) {
  // Generations go on from the old region, so a new submission cannot share a number with one
  // copied below.
  journal_->next_gen = std::max<uint64_t>(old.journal_->next_gen, 1);
  // The datagram the old process was counting, with its marks.
  std::memcpy(base_ + hdr_->inflight_off, old.base_ + old.hdr_->inflight_off, kInflightArea);
  std::vector<bool> used(old.sections_.size());
  for (ruleSection& s : sections_) {
    for (size_t i = 0; i < old.sections_.size(); ++i) {
      const ruleSection& o = old.sections_[i];
      // The limit must match because the table is copied as it is. If a rule's limit goes from 100
      // to 200, it starts empty here, and what it held goes out as a submission of its own further
      // down. A changed reason or rule id alone does not stand in the way.
      if (used[i] || o.layout.name != s.layout.name || o.layout.kind != s.layout.kind || o.layout.limit != s.layout.limit)
        continue;
      // An old table goes to one rule at most, so two rules with the same name do not both take
      // the same counts.
      used[i] = true;
      // The commit fields stay zero, since they describe submissions of the old region and recover
      // has already settled those.
      std::memcpy(s.state->dropped, o.state->dropped, sizeof(s.state->dropped));
      std::memcpy(s.entries, o.entries, size_t{o.state->len} * o.entry_size);
      publish(s.state->len, o.state->len);
      break;
    }
  }
  old.walk([&](uint64_t, entryHeader* e) {
    // Keeps the generation and any target noted so far, so delivery goes on where it stood. A
    // smaller ring may push out the oldest entries on the way.
    appendEntry(e->gen, std::string_view(reinterpret_cast<const char*>(e + 1), e->data_len), e->count,
                std::string_view(e->target, e->target_len), e->target_offset);
  });
  // Rules that are gone: their keys (the 50 biggest as incidents of their
  // own, the rest in the aggregate) as one submission.
  std::string data;
  uint64_t count = 0;
  const SysTime now = nowFn();
  for (size_t i = 0; i < old.sections_.size(); ++i) {
    if (used[i]) continue;
    ruleSection& o = old.sections_[i];
    // A rule that counted nothing is left out, both from the submission and from the list of gone
    // rules.
    if (o.state->len == 0 && (o.layout.kind == ruleKind::kRequest ? o.requestDropped()->IsZero()
                                                                   : o.packetDropped()->IsZero()))
      continue;
    report.gone_rules.push_back(o.layout.name);
    Incident tmpl;
    tmpl.BlockScope = "server";
    tmpl.Reason = o.layout.reason;
    tmpl.RuleID = o.layout.rule_id;
    std::vector<Incident> list;
    if (o.layout.kind == ruleKind::kRequest) {
      tmpl.BlockMethod = kBlockMethodReqwarden;
      incidentBuilder<RequestStats> b(tmpl, o.layout.limit);
      // The builder works on the old region's own table and length, without a copy.
      b.events.Attach(static_cast<requestEntry*>(o.entries), o.len());
      list = b.report(50, now, *o.requestDropped(), [] { return newRequestStats(statsTime::Local(nowFn())); }, true);
    } else {
      tmpl.BlockMethod = kBlockMethodIptables;
      if (o.layout.kind == ruleKind::kOutgoing) tmpl.AttackersIP = kOutgoingAttackersIP;
      incidentBuilder<PacketStats> b(tmpl, o.layout.limit);
      b.events.Attach(static_cast<packetEntry*>(o.entries), o.len());
      list = b.report(50, now, *o.packetDropped(), [] { return newPacketStats(); }, true);
    }
    for (const Incident& inc : list) {
      if (!data.empty()) data += ',';
      data += inc.MarshalJSON();
      ++count;
    }
  }
  if (count > 0) {
    const uint64_t gen = journal_->next_gen;
    journal_->next_gen = gen + 1;
    appendEntry(gen, data, count, "", 0);
  }
  report.pending = 0;
  walk([&](uint64_t, entryHeader*) { ++report.pending; });
}

// ---- the journal ----

void CountStore::dropOldest() {
  uint64_t pos = journal_->head;
  const uint64_t tail = journal_->tail;
  while (pos < tail) {
    const uint64_t phys = pos % ring_cap_;
    if (ring_cap_ - phys >= sizeof(entryHeader) && at(pos)->magic != kWrap) break;
    pos = nextPos(pos);
  }
  if (pos >= tail) {
    publish(journal_->head, tail);
    return;
  }
  const entryHeader* e = at(pos);
  ProcessStoreCounters().DroppedEntries.fetch_add(1, std::memory_order_relaxed);
  ProcessStoreCounters().DroppedIncidents.fetch_add(e->count, std::memory_order_relaxed);
  logger::S().Errorf("submission journal full: dropping the oldest waiting submission ({} incidents)", e->count);
  // Comes last, because the space may be written over once head has passed it, and the count above
  // is read from there.
  publish(journal_->head, nextPos(pos));
}

uint64_t CountStore::BeginSubmission() {
  // The entry grows from here to at most max_entry_ bytes, never across the
  // ring's end; room for more than its header is made as it grows
  // (TakeRule), so an empty submission drops nothing.
  uint64_t tail = journal_->tail;
  uint64_t phys = tail % ring_cap_;
  // Space is judged by the largest entry, since the final length is not known yet. With a ring of
  // 8388608, max_entry_ 60000 and tail at place 8340000, the entry would end at 8400000, so 48608
  // bytes are skipped and it starts at place 0.
  const uint64_t skip = phys + max_entry_ > ring_cap_ ? ring_cap_ - phys : 0;
  while (tail + skip + sizeof(entryHeader) - journal_->head > ring_cap_) dropOldest();
  if (skip > 0) {
    // The mark must be there before tail moves past it, or a walk would take the skipped bytes for
    // an entry.
    if (ring_cap_ - phys >= sizeof(entryHeader)) publish(at(tail)->magic, kWrap);
    tail += skip;
    publish(journal_->tail, tail);
  }
  const uint64_t gen = journal_->next_gen;
  entryHeader* e = at(tail);
  e->gen = gen;
  e->size = max_entry_;
  e->data_len = 0;
  e->count = 0;
  e->target_len = 0;
  e->target_offset = 0;
  publish(e->magic, kEntryBuilding);
  // Comes after the building mark. A process that ends in between leaves an entry whose generation
  // recover does not accept, and no rule can have given it anything yet. The number is used up
  // even if the submission stays empty, so gaps are normal.
  publish(journal_->next_gen, gen + 1);
  open_pos_ = tail;
  open_gen_ = gen;
  open_len_ = 0;
  open_count_ = 0;
  return gen;
}

// Call it after BeginSubmission and before the rule's table or aggregate is changed. valid is set
// last, so a half-made copy is never restored.
void CountStore::BeginRule(ruleSection& s) {
  backup_->rule = static_cast<uint32_t>(s.index);
  backup_->gen = open_gen_;
  std::memcpy(backup_data_, s.state, sizeof(sectionState));
  std::memcpy(backup_data_ + sizeof(sectionState), s.entries, size_t{s.state->len} * s.entry_size);
  publish(backup_->valid, 1u);
}

// Appends the rule's incidents to the open entry and commits the change of its table. An empty
// list commits too, and then the running length and count stay as they were.
void CountStore::TakeRule(ruleSection& s, const std::vector<Incident>& list) {
  std::string buf;
  const uint64_t room = max_entry_ - sizeof(entryHeader) - 2;
  uint64_t taken = 0;
  for (const Incident& inc : list) {
    std::string one = inc.MarshalJSON();
    if (open_len_ + buf.size() + one.size() + 1 > room) {
      // Beyond the bound every submission is sized for: cannot happen with
      // the incidents a rule gives, but never written past the entry.
      logger::S().Errorf("submission too large: {} incidents of rule {} dropped", list.size() - taken, s.layout.name);
      ProcessStoreCounters().DroppedIncidents.fetch_add(list.size() - taken, std::memory_order_relaxed);
      break;
    }
    // The comma goes before an incident and not after it, so the list is well formed wherever a
    // rule's part ends and recover can cut it there.
    if (open_len_ + buf.size() > 0) buf += ',';
    buf += one;
    ++taken;
  }
  while (open_pos_ + sizeof(entryHeader) + open_len_ + buf.size() - journal_->head > ring_cap_) dropOldest();
  entryHeader* e = at(open_pos_);
  std::memcpy(reinterpret_cast<char*>(e + 1) + open_len_, buf.data(), buf.size());
  open_len_ += buf.size();
  open_count_ += taken;
  s.state->frag_end = open_len_;
  s.state->frag_count = open_count_;
  // This one store decides the outcome. Before it, recover puts the rule back and ignores the
  // bytes just written; after it, the incidents belong to the submission and the reduced table
  // stands. The data and both frag values therefore have to be written first.
  publish(s.state->commit_gen, open_gen_);
  publish(backup_->valid, 0u);
}

uint64_t CountStore::EndSubmission() {
  entryHeader* e = at(open_pos_);
  // tail stays where it is, so the next submission overwrites this entry.
  if (open_count_ == 0) {
    publish(e->magic, 0u);
  } else {
    e->data_len = open_len_;
    e->count = open_count_;
    e->size = roundUp(sizeof(entryHeader) + open_len_, 8);
    // Commits the entry, which is why its final size and length are set before: readers use size
    // to find the next one.
    publish(journal_->tail, open_pos_ + e->size);
    publish(e->magic, kEntryPending);
  }
  const uint64_t n = open_count_;
  open_gen_ = open_len_ = open_count_ = 0;
  refreshPending();
  return n;
}

// Copies a finished submission in while adopt fills a region that no caller has yet, so plain
// stores are enough here.
void CountStore::appendEntry(uint64_t gen, std::string_view data, uint64_t count, std::string_view target,
                             uint64_t off) {
  uint64_t tail = journal_->tail;
  const uint64_t size = roundUp(sizeof(entryHeader) + data.size(), 8);
  // The skip before an entry is shorter than the entry itself, so up to half the ring always fits
  // once enough older ones are dropped. Anything larger might never fit, and the loop below would
  // not end.
  if (size > ring_cap_ / 2) {
    // A list of a region laid out for far more rules than this one's ring
    // holds.
    logger::S().Errorf("a waiting submission of {} bytes does not fit the journal: {} incidents dropped", size, count);
    ProcessStoreCounters().DroppedEntries.fetch_add(1, std::memory_order_relaxed);
    ProcessStoreCounters().DroppedIncidents.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  const uint64_t phys = tail % ring_cap_;
  const uint64_t skip = phys + size > ring_cap_ ? ring_cap_ - phys : 0;
  while (tail + skip + size - journal_->head > ring_cap_) dropOldest();
  if (skip > 0) {
    if (ring_cap_ - phys >= sizeof(entryHeader)) at(tail)->magic = kWrap;
    tail += skip;
  }
  entryHeader* e = at(tail);
  e->gen = gen;
  e->size = size;
  e->data_len = data.size();
  e->count = count;
  e->target_len = static_cast<uint32_t>(std::min(target.size(), kMaxTarget));
  std::memcpy(e->target, target.data(), e->target_len);
  e->target_offset = off;
  std::memcpy(e + 1, data.data(), data.size());
  e->magic = kEntryPending;
  journal_->tail = tail + size;
}

// Returns a copy with the outer brackets added, so the payload is a complete JSON array and stays
// usable after the entry is gone. The result is empty when nothing waits, and the entry itself
// stays until Delivered.
std::optional<journalEntry> CountStore::Oldest() {
  std::optional<journalEntry> out;
  const uint64_t tail = load(journal_->tail);
  for (uint64_t pos = load(journal_->head); pos < tail; pos = nextPos(pos)) {
    const uint64_t phys = pos % ring_cap_;
    if (ring_cap_ - phys < sizeof(entryHeader) || load(at(pos)->magic) == kWrap) continue;
    const entryHeader* e = at(pos);
    journalEntry& j = out.emplace();
    j.pos = pos;
    j.gen = e->gen;
    j.count = e->count;
    j.payload.reserve(e->data_len + 2);
    j.payload += '[';
    j.payload.append(reinterpret_cast<const char*>(e + 1), e->data_len);
    j.payload += ']';
    const uint32_t n = load(e->target_len);
    j.target.assign(e->target, std::min<size_t>(n, kMaxTarget));
    j.target_offset = e->target_offset;
    break;
  }
  return out;
}

uint64_t CountStore::Waiting() const {
  uint64_t n = 0;
  walk([&](uint64_t, entryHeader*) { ++n; });
  return n;
}

// Records where the payload is being appended. The length is zero while path and offset change, so
// a process that ends midway leaves no target instead of a mixed one. A path longer than
// kMaxTarget also leaves none.
void CountStore::NoteTarget(const journalEntry& e, std::string_view path, uint64_t offset) {
  entryHeader* h = at(e.pos);
  publish(h->target_len, 0u);
  if (path.size() > kMaxTarget) return;
  std::memcpy(h->target, path.data(), path.size());
  h->target_offset = offset;
  publish(h->target_len, static_cast<uint32_t>(path.size()));
}

// Frees the entry and whatever lies before it, so entries have to be reported in the order Oldest
// gives them.
void CountStore::Delivered(const journalEntry& e) {
  publish(journal_->head, nextPos(e.pos));
  refreshPending();
}

}  // namespace evr::stats
