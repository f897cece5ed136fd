/*
 * Keeps payloads in checksummed files and tracks them in a map ordered by sequence number. Add
 * writes the file first and registers the entry afterwards, so Front and FrontN only show payloads
 * whose file is complete. A consumer takes an entry from Front, gets its content with Read, and
 * calls Remove, which queues the file for a background thread to unlink. The mutex guards the map,
 * the byte counts, the cache and that queue; payload writes and the thread's unlinks run outside
 * it. Open must take the directory lock before it looks at any file, and the destructor gives it
 * up last.
 */
#include "fleet/outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "fgw/fqueue.h"

namespace evr::fleet {

namespace {

// The largest uint64_t, 18446744073709551615, has 20 digits. Padded to that width, names sort as
// text in the same order as their numbers.
constexpr int kSeqDigits = 20;
// Fits neither the payload name pattern nor the temporary suffix, so the scan in Open leaves it
// alone.
constexpr char kLockName[] = ".lock";
constexpr char kChecksumPrefix[] = "crc32:";

// CRC-32 (the polynomial of zlib and Ethernet), table driven.
uint32_t Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Works on the low bit first, which is why the polynomial constant is in its bit-reversed
      // form.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts with all bits set and inverts at the end. The text "123456789" gives cbf43926, and
  // empty input gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Collects what is written so that the queue-file writer can encode into a string. Reading from it
// reports the end at once.
struct MemFile : File {
  std::string data;
  std::string name = "memory";
  Result<size_t> Write(const void* d, size_t n) override {
    data.append(static_cast<const char*>(d), n);
    return n;
  }
  Result<size_t> Read(void*, size_t) override { return size_t{0}; }
  Error Sync() override { return {}; }
  Error Close() override { return {}; }
  const std::string& Name() const override { return name; }
};

// A file's bytes in memory, read as a file.
struct InMemory : File {
  std::string data;
  size_t off = 0;
  std::string name = "memory";
  Result<size_t> Write(const void*, size_t) override { return Error::New("read only"); }
  Result<size_t> Read(void* d, size_t n) override {
    // off never passes data.size(), so the subtraction cannot wrap. With 10 bytes, off 8 and n 4
    // this copies 2 bytes; the next call returns 0, which means the end.
    const size_t k = std::min(n, data.size() - off);
    std::memcpy(d, data.data() + off, k);
    off += k;
    return k;
  }
  Error Sync() override { return {}; }
  Error Close() override { return {}; }
  const std::string& Name() const override { return name; }
};

// The four records of a payload, as they stand in its file.
std::string EncodeParts(std::string_view method, std::string_view msg_id, std::string_view enqueued,
                        std::string_view body) {
  MemFile mem;
  std::vector<uint8_t> scratch;
  // The order is the file format: DecodePayload assigns the fields by position, and the checksum
  // covers the records in this order.
  for (std::string_view part : {method, msg_id, enqueued, body}) (void)fgw::WriteFqueueData(mem, scratch, part);
  // data is a member of a local, so without the move it would be copied.
  return std::move(mem.data);
}

// Padding to 8 digits keeps the record at 14 characters, so a checksum of 0 is written as
// "crc32:00000000".
std::string ChecksumRecord(std::string_view four) { return fmt::format("{}{:08x}", kChecksumPrefix, Crc32(four)); }

std::string NewMsgID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The sequence number of a name "<20 digits>.msg".
std::optional<uint64_t> ParseName(std::string_view name) {
  const std::string_view suffix = kOutboxSuffix;
  // Checking the length first also keeps substr within the name. "00000000000000000012.msg" has 20
  // + 4 characters and gives 12.
  if (name.size() != kSeqDigits + suffix.size() || name.substr(kSeqDigits) != suffix) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + kSeqDigits, v);
  // Rejects a non-digit among the 20 characters, and a number too large for 64 bits such as twenty
  // nines.
  if (ec != std::errc() || end != name.data() + kSeqDigits) return std::nullopt;
  return v;
}

}  // namespace

std::string EncodePayload(const Outbox::Payload& p) {
  std::string four = EncodeParts(p.method, p.msg_id, std::to_string(p.enqueued_ms), p.body);
  MemFile mem;
  std::vector<uint8_t> scratch;
  (void)fgw::WriteFqueueData(mem, scratch, ChecksumRecord(four));
  return four + mem.data;
}

Result<Outbox::Payload> DecodePayload(File& f) {
  std::string parts[5];
  for (std::string& part : parts) {
    auto r = fgw::ReadRecord(f, part);
    if (!r.ok()) return r.error();
    // A read has three outcomes: an error, false at the end of the data, or true with a record in
    // part.
    if (!*r) return Error::New("cut short: fewer than 5 records");
  }
  std::string extra;
  auto r = fgw::ReadRecord(f, extra);
  if (!r.ok() || *r) return Error::New("more than 5 records");
  // The checksum is taken over the four fields encoded again, not over the raw bytes read. It
  // matches only as long as encoding the same fields gives the same bytes as when the file was
  // written.
  const std::string want = ChecksumRecord(EncodeParts(parts[0], parts[1], parts[2], parts[3]));
  if (parts[4] != want) {
    // Only 32 characters of the stored record are quoted, since in a damaged file it can be long.
    return Error::New(fmt::format("checksum mismatch: the file says {:?}, its content gives {:?}", parts[4].substr(0, 32),
                                  want));
  }
  Outbox::Payload p;
  p.method = std::move(parts[0]);
  p.msg_id = std::move(parts[1]);
  auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), p.enqueued_ms);
  // The whole record has to be the number: "12x" stops early and an empty record does not parse,
  // and both are errors.
  if (ec != std::errc() || end != parts[2].data() + parts[2].size()) {
    return Error::New(fmt::format("enqueue time {:?} is not a number", parts[2]));
  }
  if (p.method.empty() || p.msg_id.empty()) return Error::New("empty method or message ID");
  p.body = std::move(parts[3]);
  return p;
}

std::string Outbox::PathOf(uint64_t seq) const { return fmt::format("{}/{:020}{}", dir_, seq, kOutboxSuffix); }

// Uses only members fixed at construction, so it may run with mu_ held, as in Add, or without it,
// as in Read.
Result<Outbox::Payload> Outbox::ReadFile(const std::string& path) {
  auto f = fs_.Open(path);
  if (!f.ok()) return f.error();
  // The whole file in a few large reads, then decoded in memory: the records
  // are small, and a read call per record frame costs more than the data.
  InMemory mem;
  char buf[16384];
  while (true) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n.ok()) {
      (void)(*f)->Close();
      return Error::Wrap(fmt::format("read {}", path), n.error());
    }
    if (*n == 0) break;
    mem.data.append(buf, *n);
    if (mem.data.size() > fgw::kMaxRecordSize + 4096) break;  // more than a payload can be: decoding says why
  }
  (void)(*f)->Close();
  auto p = DecodePayload(mem);
  if (!p.ok()) return Error::Wrap(fmt::format("read {}", path), p.error());
  return p;
}

// The lock is released before the join because the remover needs it to finish its queue. Only then
// is the descriptor closed, so the next process to get the directory lock does not meet files this
// one was still unlinking.
Outbox::~Outbox() {
  {
    MutexLock lk(mu_);
    closing_ = true;
    doomed_cv_.NotifyAll();
  }
  // Not joinable when Open failed before it started the thread.
  if (remover_.joinable()) remover_.join();
  MutexLock lk(mu_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Outbox::Remover() {
  MutexLock lk(mu_);
  while (true) {
    while (doomed_.empty() && !closing_) doomed_cv_.Wait(mu_);
    if (doomed_.empty()) return;  // closing, and nothing left
    // Unlinks wait for a pause in the removals: while an outbox drains, they
    // would slow the reading of the next payloads' files.
    const auto quiet_from = last_remove_ + kUnlinkQuiet;
    // Each Remove moves the end of the pause: after removals at 0 ms and 150 ms the first unlink
    // comes at 350 ms. Closing or a waiting Settle skips the pause. The loop starts over after the
    // wait, because last_remove_ may have changed meanwhile.
    if (!closing_ && settling_ == 0 && std::chrono::steady_clock::now() < quiet_from) {
      (void)doomed_cv_.WaitUntil(mu_, quiet_from);
      continue;
    }
    const std::string path = std::move(doomed_.front());
    doomed_.pop_front();
    // The path is now out of the queue but its file still exists. Without this flag Settle would
    // see an empty queue and return too early.
    unlinking_ = true;
    // An unlink can be slow, so other threads may add, read and remove meanwhile.
    lk.Unlock();
    (void)fs_.Remove(path);
    lk.Lock();
    unlinking_ = false;
    doomed_cv_.NotifyAll();
  }
}

void Outbox::Settle() {
  MutexLock lk(mu_);
  // A count and not a flag, since several threads can wait here at once and the first to finish
  // must not bring the pause back for the others. The notify wakes a remover that is sitting out
  // its pause.
  ++settling_;
  doomed_cv_.NotifyAll();
  while (!doomed_.empty() || unlinking_) doomed_cv_.Wait(mu_);
  --settling_;
}

Error Outbox::Lock() {
  const std::string path = dir_ + "/" + kLockName;
  // The file is not truncated here, as it may hold the pid of the current owner, which is read
  // below. O_CLOEXEC matters because an flock lasts while any copy of the descriptor is open, so a
  // program started by exec would otherwise keep it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Errno(fmt::format("failed to lock the outbox {}", dir_), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because pread and close can overwrite errno.
    const int e = errno;
    char pid[32] = {};
    ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    if (e == EWOULDBLOCK) {
      std::string owner(pid, n > 0 ? static_cast<size_t>(n) : 0);
      while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
      return Error::New(fmt::format("the outbox {} is in use by another process{}: two daemons must not share one "
                                    "outbox (give each its own EVENTRELAY_ROOT)",
                                    dir_, owner.empty() ? "" : " (pid " + owner + ")"));
    }
    return Error::Errno(fmt::format("failed to lock the outbox {}", dir_), e);
  }
  const std::string mine = std::to_string(::getpid()) + "\n";
  // Truncating first removes a longer old pid: writing "99\n" over "12345\n" would leave
  // "99\n45\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, mine.data(), mine.size(), 0) < 0) {
    // The pid is only for the message of a second process; the lock holds.
  }
  // During Recreate the old descriptor still refers to the lock file of the removed directory. It
  // is closed only once the new lock is held, so a failed attempt leaves lock_fd_ unchanged.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = fd;
  return {};
}

Result<int64_t> Outbox::Recreate() {
  if (Error err = fs_.MkdirAll(dir_, 0700)) return Error::Wrap("failed to re-create the outbox", err);
  if (Error err = Lock()) return err;
  int64_t gone = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A payload whose file is gone is dropped even if its body is still cached. The payload Add is
    // writing has no entry yet, so it is not counted as gone.
    if (fs_.Stat(PathOf(it->first)).ok()) {
      ++it;
      continue;
    }
    Uncache(it->first);
    // Has to come before the erase, which invalidates it.
    bytes_ -= it->second.bytes;
    it = entries_.erase(it);
    ++gone;
  }
  return gone;
}

Result<std::unique_ptr<Outbox>> Outbox::Open(const std::string& dir, int64_t max_bytes,
                                             std::vector<std::string>& problems, FileSystem& fs) {
  if (Error err = fs.MkdirAll(dir, 0700)) return Error::Wrap("failed to create the outbox", err);
  std::unique_ptr<Outbox> o(new Outbox(dir, max_bytes, fs));
  {
    MutexLock lk(o->mu_);
    // Taken before the directory is listed: the scan deletes temporary files, and those of a
    // running owner are writes in progress.
    if (Error err = o->Lock()) return err;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& de : std::filesystem::directory_iterator(dir, ec)) names.push_back(de.path().filename().string());
  if (ec) return Error::New(fmt::format("failed to list the outbox {}: {}", dir, ec.message()));
  // Directory order is arbitrary; sorting makes the problems come out in sequence order.
  std::sort(names.begin(), names.end());
  MutexLock lk(o->mu_);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // The rename never happened, so no Add reported this payload as stored.
    if (name.ends_with(fgw::kTmpSuffix)) {
      (void)fs.Remove(path);
      continue;
    }
    auto seq = ParseName(name);
    if (!seq) continue;
    auto st = fs.Stat(path);
    auto p = o->ReadFile(path);
    if (!st.ok() || !p.ok()) {
      problems.push_back(fmt::format("removed a damaged outbox file, its payload is lost: {}",
                                     p.ok() ? st.error() : p.error()));
      (void)fs.Remove(path);
      continue;
    }
    // max_bytes is not applied while loading; the next Add trims what is over it.
    o->entries_[*seq] = Entry{*seq, st->size, p->enqueued_ms, true};
    o->bytes_ += st->size;
    // New numbers continue above the highest one loaded: after 1 to 12 the next is 13.
    o->next_seq_ = std::max(o->next_seq_, *seq + 1);
  }
  Outbox* self = o.get();
  // Started last, so the error returns above leave no thread behind. The raw pointer stays good
  // when o is moved to the caller, and the thread blocks on mu_ until this function releases it.
  o->remover_ = std::thread([self] { self->Remover(); });
  return o;
}

Error Outbox::WriteFile(const std::string& path, const std::string& data) {
  // In the same directory as the target, so that the rename replaces the name in one step.
  const std::string tmp = path + fgw::kTmpSuffix;
  auto f = fs_.OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!f.ok()) return f.error();
  Error err;
  size_t off = 0;
  // A write may take only part of the data; off remembers how far it got.
  while (!err && off < data.size()) {
    auto n = (*f)->Write(data.data() + off, data.size() - off);
    if (!n.ok()) {
      err = n.error();
    } else {
      off += *n;
    }
  }
  // Synced before the rename, otherwise a crash could leave the final name on a file whose content
  // never reached the disk.
  if (!err) err = (*f)->Sync();
  // The file is closed in either case, but an earlier error is kept over one from the close.
  if (Error c = (*f)->Close(); !err) err = c;
  if (!err) err = fs_.Rename(tmp, path);
  if (err) (void)fs_.Remove(tmp);
  return err;
}

Result<Outbox::Added> Outbox::Add(std::string_view method, std::string body, int64_t now_ms, std::string_view msg_id) {
  if (body.size() > fgw::kMaxRecordSize) {
    return Error::New(fmt::format("failed to write to the outbox: a payload of {} bytes is above the {} bytes of a record",
                                  body.size(), fgw::kMaxRecordSize));
  }
  Payload p{std::string(method), msg_id.empty() ? NewMsgID() : std::string(msg_id), now_ms, std::move(body)};
  const std::string data = EncodePayload(p);
  uint64_t seq;
  {
    MutexLock lk(mu_);
    // Only the number is taken under the lock, so a slow sync does not hold up other threads. A
    // failed Add leaves a gap, which does no harm because only the order of the numbers matters.
    seq = next_seq_++;
  }
  const std::string path = PathOf(seq);
  // Copies the ID now, because p may be moved into the cache below.
  Added added{seq, p.msg_id, {}};
  if (Error err = WriteFile(path, data)) {
    // The directory removed under the daemon: made again as at start, and
    // the payload written into it.
    if (fs_.Stat(dir_).ok()) return Error::Wrap("failed to write to the outbox", err);
    {
      MutexLock lk(mu_);
      auto gone = Recreate();
      if (!gone.ok()) return Error::Wrap("failed to write to the outbox", gone.error());
      added.recreated = true;
      added.vanished = *gone;
    }
    if (Error again = WriteFile(path, data)) return Error::Wrap("failed to write to the outbox", again);
  }
  const int64_t size = static_cast<int64_t>(data.size());
  MutexLock lk(mu_);
  // The bound keeps the newest payloads: the oldest go first, never the one
  // just written.
  while (bytes_ + size > max_bytes_ && !entries_.empty()) {
    auto it = entries_.begin();
    const std::string old = PathOf(it->first);
    // Read back so the caller learns the method and ID of what was dropped. If that fails, both
    // stay empty and only the time is filled in from the entry.
    auto dropped = ReadFile(old);
    Payload d;
    if (dropped.ok()) d = std::move(*dropped);
    d.body.clear();
    if (d.enqueued_ms == 0) d.enqueued_ms = it->second.enqueued_ms;
    added.dropped.push_back(std::move(d));
    Uncache(it->first);
    (void)fs_.Remove(old);
    // Each pass lowers the total. With a bound of three equal payloads, the fourth and fifth Add
    // drop one each; a payload above the bound by itself empties the map and is still stored.
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  entries_[seq] = Entry{seq, size, now_ms, false};
  bytes_ += size;
  // Only body bytes count towards the 4 MiB. When the cache is full the new payload is left out
  // and nothing is evicted; Read then takes it from its file.
  if (cache_bytes_ + static_cast<int64_t>(p.body.size()) <= kCacheBytes) {
    cache_bytes_ += static_cast<int64_t>(p.body.size());
    cache_[seq] = std::make_shared<const Payload>(std::move(p));
  }
  return added;
}

std::vector<Outbox::Entry> Outbox::FrontN(size_t n) {
  MutexLock lk(mu_);
  std::vector<Outbox::Entry> out;
  // The map is ordered by sequence number, so this runs from oldest to newest. The caller gets
  // copies, which do not keep the payloads from being removed.
  for (auto it = entries_.begin(); it != entries_.end() && out.size() < n; ++it) out.push_back(it->second);
  return out;
}

std::optional<Outbox::Entry> Outbox::Front() {
  MutexLock lk(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->second;
}

Result<Outbox::Payload> Outbox::Read(const Entry& e) {
  {
    MutexLock lk(mu_);
    auto it = cache_.find(e.seq);
    // Copied while the lock is held. On a miss the file is read without it, so an Add may drop
    // that file first and the read then fails.
    if (it != cache_.end()) return *it->second;
  }
  return ReadFile(PathOf(e.seq));
}

void Outbox::Uncache(uint64_t seq) {
  auto it = cache_.find(seq);
  if (it == cache_.end()) return;
  // Subtracts the same body size that Add counted. A sequence number that is not cached changes
  // nothing.
  cache_bytes_ -= static_cast<int64_t>(it->second->body.size());
  cache_.erase(it);
}

bool Outbox::Remove(uint64_t seq) {
  MutexLock lk(mu_);
  auto it = entries_.find(seq);
  if (it == entries_.end()) return false;
  Uncache(seq);
  // From here the file is the remover's to delete, and the byte total no longer counts it although
  // it may still be on disk.
  doomed_.push_back(PathOf(seq));
  last_remove_ = std::chrono::steady_clock::now();
  doomed_cv_.NotifyAll();
  bytes_ -= it->second.bytes;
  entries_.erase(it);
  return true;
}

Outbox::Totals Outbox::SizesLocked() {
  Totals t;
  t.bytes = bytes_;
  t.payloads = static_cast<int64_t>(entries_.size());
  // The time of the lowest sequence number, which is not the smallest time if callers passed times
  // out of order.
  if (!entries_.empty()) t.oldest_ms = entries_.begin()->second.enqueued_ms;
  return t;
}

Outbox::Totals Outbox::Sizes() {
  MutexLock lk(mu_);
  // The lock is taken here, as SizesLocked expects its caller to hold it.
  return SizesLocked();
}

}  // namespace evr::fleet
