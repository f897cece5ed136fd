#include "fleet/outbox.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "fgw/fqueue.h"

namespace evr::fleet {

namespace {

constexpr int kSeqDigits = 20;

std::string NewMsgID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The sequence number of a name "<20 digits>.msg".
std::optional<uint64_t> ParseName(std::string_view name) {
  const std::string_view suffix = kOutboxSuffix;
  if (name.size() != kSeqDigits + suffix.size() || name.substr(kSeqDigits) != suffix) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + kSeqDigits, v);
  if (ec != std::errc() || end != name.data() + kSeqDigits) return std::nullopt;
  return v;
}

}  // namespace

std::string EncodePayload(const Outbox::Payload& p) {
  struct Mem : File {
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
  } mem;
  std::vector<uint8_t> scratch;
  const std::string enqueued = std::to_string(p.enqueued_ms);
  for (std::string_view part : {std::string_view(p.method), std::string_view(p.msg_id), std::string_view(enqueued),
                                std::string_view(p.body)}) {
    (void)fgw::WriteFqueueData(mem, scratch, part);
  }
  return std::move(mem.data);
}

Result<Outbox::Payload> DecodePayload(File& f) {
  std::string parts[4];
  for (std::string& part : parts) {
    auto r = fgw::ReadRecord(f, part);
    if (!r.ok()) return r.error();
    if (!*r) return Error::New("cut short: fewer than 4 records");
  }
  std::string extra;
  auto r = fgw::ReadRecord(f, extra);
  if (!r.ok() || *r) return Error::New("more than 4 records");
  Outbox::Payload p;
  p.method = std::move(parts[0]);
  p.msg_id = std::move(parts[1]);
  auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), p.enqueued_ms);
  if (ec != std::errc() || end != parts[2].data() + parts[2].size()) {
    return Error::New(fmt::format("enqueue time {:?} is not a number", parts[2]));
  }
  if (p.method.empty() || p.msg_id.empty()) return Error::New("empty method or message ID");
  p.body = std::move(parts[3]);
  return p;
}

std::string Outbox::PathOf(uint64_t seq) const { return fmt::format("{}/{:020}{}", dir_, seq, kOutboxSuffix); }

Result<Outbox::Payload> Outbox::ReadFile(const std::string& path) {
  auto f = fs_.Open(path);
  if (!f.ok()) return f.error();
  auto p = DecodePayload(**f);
  (void)(*f)->Close();
  if (!p.ok()) return Error::Wrap(fmt::format("read {}", path), p.error());
  return p;
}

Result<std::unique_ptr<Outbox>> Outbox::Open(const std::string& dir, int64_t max_bytes,
                                             std::vector<std::string>& problems, FileSystem& fs) {
  if (Error err = fs.MkdirAll(dir, 0700)) return Error::Wrap("failed to create the outbox", err);
  std::unique_ptr<Outbox> o(new Outbox(dir, max_bytes, fs));
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& de : std::filesystem::directory_iterator(dir, ec)) names.push_back(de.path().filename().string());
  if (ec) return Error::New(fmt::format("failed to list the outbox {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  MutexLock lk(o->mu_);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    if (name.ends_with(fgw::kTmpSuffix)) {
      (void)fs.Remove(path);
      continue;
    }
    auto seq = ParseName(name);
    if (!seq) continue;
    auto st = fs.Stat(path);
    auto p = o->ReadFile(path);
    if (!st.ok() || !p.ok()) {
      problems.push_back(fmt::format("removed an unreadable outbox file: {}", p.ok() ? st.error() : p.error()));
      (void)fs.Remove(path);
      continue;
    }
    o->entries_[*seq] = Entry{*seq, st->size, p->enqueued_ms, true};
    o->bytes_ += st->size;
    o->next_seq_ = std::max(o->next_seq_, *seq + 1);
  }
  return o;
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
    seq = next_seq_++;
  }
  const std::string path = PathOf(seq);
  const std::string tmp = path + fgw::kTmpSuffix;
  {
    auto f = fs_.OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!f.ok()) return Error::Wrap("failed to write to the outbox", f.error());
    Error err;
    size_t off = 0;
    while (!err && off < data.size()) {
      auto n = (*f)->Write(data.data() + off, data.size() - off);
      if (!n.ok()) {
        err = n.error();
      } else {
        off += *n;
      }
    }
    if (!err) err = (*f)->Sync();
    if (Error c = (*f)->Close(); !err) err = c;
    if (!err) err = fs_.Rename(tmp, path);
    if (err) {
      (void)fs_.Remove(tmp);
      return Error::Wrap("failed to write to the outbox", err);
    }
  }
  Added added{seq, p.msg_id, {}};
  const int64_t size = static_cast<int64_t>(data.size());
  MutexLock lk(mu_);
  // The bound keeps the newest payloads: the oldest go first, never the one
  // just written.
  while (bytes_ + size > max_bytes_ && !entries_.empty()) {
    auto it = entries_.begin();
    const std::string old = PathOf(it->first);
    auto dropped = ReadFile(old);
    Payload d;
    if (dropped.ok()) d = std::move(*dropped);
    d.body.clear();
    if (d.enqueued_ms == 0) d.enqueued_ms = it->second.enqueued_ms;
    added.dropped.push_back(std::move(d));
    (void)fs_.Remove(old);
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  entries_[seq] = Entry{seq, size, now_ms, false};
  bytes_ += size;
  return added;
}

std::optional<Outbox::Entry> Outbox::Front() {
  MutexLock lk(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->second;
}

Result<Outbox::Payload> Outbox::Read(const Entry& e) { return ReadFile(PathOf(e.seq)); }

void Outbox::Remove(uint64_t seq) {
  MutexLock lk(mu_);
  auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  (void)fs_.Remove(PathOf(seq));
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

Outbox::Totals Outbox::SizesLocked() {
  Totals t;
  t.bytes = bytes_;
  t.payloads = static_cast<int64_t>(entries_.size());
  if (!entries_.empty()) t.oldest_ms = entries_.begin()->second.enqueued_ms;
  return t;
}

Outbox::Totals Outbox::Sizes() {
  MutexLock lk(mu_);
  return SizesLocked();
}

}  // namespace evr::fleet
