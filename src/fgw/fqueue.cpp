/*
 * Makes, opens and checks queue files and moves records in and out of them. A writer goes from
 * NewFQueue and NewFqueueHeader to Create, then calls WriteFqueueData on the returned file; a
 * reader goes from ParseFQueueName to OpenRead, then calls ReadRecord until it returns false. Both
 * sides test against the same limits for record count and record size. Nothing is kept between
 * calls other than the position of the open file and the caller's buffer.
 */
#include "fgw/fqueue.h"

#include <uuid/uuid.h>

#include <cstring>

#include <fmt/format.h>

namespace evr::fgw {

const Error errInvalidMaxCount = Error::Fixed("invalid maxCount");
const Error errInvalidTTL = Error::Fixed("invalid ttl");
const Error errInvalidFQueue = Error::Fixed("src, dst, method should not be empty or contain '.'");
const Error errInvalidPath = Error::Fixed("path should be absolute");
const Error errInvalidMessageSize = Error::Fixed("invalid message size");

namespace {

const Error errEOF = Error::Fixed("EOF");
const Error errUnexpectedEOF = Error::Fixed("unexpected EOF");
const Error errShortWrite = Error::Fixed("short write");

void PutU32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened before the shift: left as int, a first byte of 0x80 or more would not fit
// when moved up 24 bits.
uint32_t GetU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The error of a read that returned got of want bytes without failing.
Error ShortReadError(size_t got) { return got == 0 ? errEOF : errUnexpectedEOF; }

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the closing NUL, which the returned string leaves out. ParseFQueueName
  // depends on that length.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace

std::string FQueue::String() const { return CleanPath(basedir_ + "/" + name_); }

Result<FQueue> NewFQueue(std::string_view basedir, std::string_view src, std::string_view dst,
                         std::string_view method) {
  if (basedir.empty() || basedir.front() != '/') return errInvalidPath;
  if (src.empty() || dst.empty() || method.empty()) return errInvalidFQueue;
  // Dots separate the fields of the file name, so one inside a part would shift those after it:
  // "s.rc" would give six fields where ParseFQueueName wants five.
  for (std::string_view part : {src, dst, method}) {
    if (part.find('.') != std::string_view::npos) return errInvalidFQueue;
  }
  std::string name = fmt::format("{}.{}.{}.{}.log", src, dst, method, NewUUID());
  return FQueue(std::string(basedir), std::move(name), std::string(method), std::string(dst));
}

Result<FQueue> ParseFQueueName(std::string_view basedir, std::string_view filename) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = filename.find('.', i);
    parts.push_back(filename.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // A file still under its temporary name fails here, since its last field is "log_tmp". Of the
  // UUID only the length is checked.
  if (parts.size() != 5 || parts[4] != "log" || parts[0].empty() || parts[1].empty() || parts[2].empty() ||
      parts[3].size() != 36) {
    return Error::New(fmt::format("'{}' is not a queue file name (src.dst.method.uuid.log)", filename));
  }
  return FQueue(std::string(basedir), std::string(filename), std::string(parts[2]), std::string(parts[1]));
}

Result<FQueueHeader> NewFqueueHeader(int64_t max_count, Duration ttl, Clock& clock) {
  if (max_count > static_cast<int64_t>(kMaxQueueCount)) return errInvalidMaxCount;
  if (ttl > std::chrono::seconds(3600)) return errInvalidTTL;
  FQueueHeader h;
  h.set_maxcount(static_cast<uint32_t>(max_count));
  h.set_createdtime(UnixSeconds(clock.Now()));
  h.set_outdatetime(UnixSeconds(clock.Now() + std::chrono::duration_cast<SysTime::duration>(ttl)));
  return h;
}

// Create also comes here after its own Close, so a File has to bear a second Close and still know
// its name.
void teardownFile(FileSystem& fs, File& f) {
  (void)f.Close();
  (void)fs.Remove(f.Name());
}

Result<std::unique_ptr<File>> FQueue::Create(FileSystem& fs, const FQueueHeader& header) const {
  std::string encoded;
  if (!header.SerializeToString(&encoded)) {
    return Error::New("failed to marshal header: protobuf serialization failed");
  }
  const std::string path = String();
  const std::string tmp = path + kTmpSuffix;

  auto created = fs.OpenFile(tmp, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!created.ok()) {
    return Error::WithCause(
        fmt::format("failed to create temporary FQueue file '{}': {}", tmp, created.error()), created.error());
  }
  File& f = **created;
  auto fail = [&](std::string text, const Error& cause) -> Error {
    teardownFile(fs, f);
    return Error::WithCause(std::move(text), cause);
  };

  uint8_t size[4];
  PutU32BE(size, static_cast<uint32_t>(encoded.size()));
  auto w = f.Write(size, sizeof size);
  // Write may take fewer bytes without failing. Here that counts as an error and is not retried,
  // because the temporary file is thrown away whole.
  Error werr = !w.ok() ? w.error() : (*w != sizeof size ? errShortWrite : Error());
  if (werr) return fail(fmt::format("failed to write header size to temporary file '{}': {}", tmp, werr), werr);

  w = f.Write(encoded.data(), encoded.size());
  size_t written = w.ok() ? *w : 0;
  werr = !w.ok() ? w.error() : (written != encoded.size() ? errShortWrite : Error());
  if (werr) {
    return fail(fmt::format("failed to write header ({}/{}) to temporary file '{}': {}", encoded.size(), written,
                            tmp, werr),
                werr);
  }
  // The order matters: the header is synced before the rename, or a crash could leave the final
  // name on a file without a complete header.
  if (Error e = f.Sync()) return fail(fmt::format("failed to sync temporary file '{}': {}", tmp, e), e);
  if (Error e = f.Close()) return fail(fmt::format("failed to close temporary file '{}': {}", tmp, e), e);
  if (Error e = fs.Rename(tmp, path)) {
    return fail(fmt::format("failed to rename temporary file '{}' to '{}': {}", tmp, path, e), e);
  }
  // No O_CREAT, so a file removed since the rename gives an error and not an empty file without a
  // header. O_APPEND puts each write at the end. A failure here does not go through fail: the
  // header-only file stays under its final name.
  auto opened = fs.OpenFile(path, O_RDWR | O_APPEND, 0);
  if (!opened.ok()) {
    return Error::WithCause(fmt::format("failed to open FQueue file '{}': {}", path, opened.error()),
                            opened.error());
  }
  return std::move(*opened);
}

Result<FQueue::Opened> FQueue::OpenRead(FileSystem& fs, Clock& clock) const {
  const std::string path = String();
  auto opened = fs.Open(path);
  // Passed on unwrapped, so the caller can still ask whether the file was not found.
  if (!opened.ok()) return opened.error();
  std::unique_ptr<File> f = std::move(*opened);
  auto fail = [&](std::string text, const Error& cause = {}) -> Error {
    (void)f->Close();
    return cause ? Error::WithCause(std::move(text), cause) : Error::New(std::move(text));
  };

  uint8_t size_buf[4];
  auto r = ReadFull(*f, size_buf, sizeof size_buf);
  if (!r.ok() || *r != sizeof size_buf) {
    Error cause = r.ok() ? ShortReadError(*r) : r.error();
    return fail(fmt::format("failed to read header size from file '{}': {}", path, cause), cause);
  }
  // Read as signed, lengths from 0x80000000 up turn negative and fail the lower bound; 0xffffffff
  // is reported as -1. The check must stay ahead of the read, as header_buf holds only 32 bytes.
  const int32_t n = static_cast<int32_t>(GetU32BE(size_buf));
  if (n < 1 || n > kMaxHeaderSize) return fail(fmt::format("invalid header size {}", n));

  char header_buf[kMaxHeaderSize];
  r = ReadFull(*f, header_buf, static_cast<size_t>(n));
  if (!r.ok() || *r != static_cast<size_t>(n)) {
    Error cause = r.ok() ? ShortReadError(*r) : r.error();
    size_t got = r.ok() ? *r : 0;
    return fail(fmt::format("failed to read header ({}/{}) from file '{}': {}", got, n, path, cause), cause);
  }
  Opened out;
  if (!out.header.ParseFromArray(header_buf, n)) {
    Error cause = Error::New("cannot parse invalid wire-format data");
    return fail(fmt::format("failed to unmarshal header from file '{}': {}", path, cause), cause);
  }
  // A past outdate time is accepted; only one more than an hour ahead is refused. At 1700000000,
  // 1700003600 passes and 1700003601 does not. Checked before the count, so a header wrong in both
  // reports the ttl.
  if (out.header.outdatetime() > UnixSeconds(clock.Now()) + 3600) {
    (void)f->Close();
    return errInvalidTTL;
  }
  if (out.header.maxcount() > kMaxQueueCount) {
    (void)f->Close();
    return errInvalidMaxCount;
  }
  out.file = std::move(f);
  return out;
}

Error WriteFqueueData(File& out, std::vector<uint8_t>& scratch, std::string_view data) {
  if (data.size() > kMaxRecordSize) {
    return Error::WithCause(
        fmt::format("data size {} exceeds maximum {}: {}", data.size(), kMaxRecordSize, errInvalidMessageSize),
        errInvalidMessageSize);
  }
  const size_t total = data.size() + kRecordOverhead;
  uint8_t head[kRecordOverhead] = {kRecordMarker, 0, 0, 0, 0, kRecordMarker};
  PutU32BE(&head[1], static_cast<uint32_t>(data.size()));
  Result<size_t> w = size_t{0};
  // Capacity is what counts, not size, so the caller has to reserve the buffer first. With 1024
  // bytes reserved, data of up to 1018 bytes is copied behind the frame without reallocating.
  if (total <= scratch.capacity()) {
    scratch.assign(head, head + kRecordOverhead);
    scratch.insert(scratch.end(), data.begin(), data.end());
    w = out.Write(scratch.data(), total);
    scratch.clear();
  } else {
    // A record that does not fit the scratch buffer goes out as frame and
    // data in one gathering write, without copying the data.
    w = out.WriteGather(head, kRecordOverhead, data.data(), data.size());
  }
  if (!w.ok()) return w.error();
  if (*w != total) {
    // A short write: the rest tells why (a full file system, a file size
    // limit); if it goes, the record is whole after all.
    const size_t done = *w;
    // Rebuilds what is missing from frame and data. For "abc" (9 bytes in all) with 3 written,
    // rest is the last 3 frame bytes plus "abc"; with 8 written, from is 2 and rest is "c".
    std::string rest;
    if (done < kRecordOverhead) rest.assign(reinterpret_cast<const char*>(head) + done, kRecordOverhead - done);
    const size_t from = done > kRecordOverhead ? done - kRecordOverhead : 0;
    rest.append(data.substr(from));
    // If this fails too, the bytes already written stay and the file ends in a cut record. Records
    // appended after it could not be read reliably, since ReadRecord does not search for the next
    // marker.
    auto again = out.Write(rest.data(), rest.size());
    if (again.ok() && *again == rest.size()) return {};
    if (!again.ok()) {
      return Error::WithCause(fmt::format("short write ({} of {} bytes): {}", done, total, again.error()),
                              again.error());
    }
    return Error::WithCause(fmt::format("short write ({} of {} bytes)", done + *again, total), errUnexpectedEOF);
  }
  return {};
}

Result<bool> ReadRecord(File& f, std::string& data) {
  uint8_t head[kRecordOverhead];
  auto r = ReadFull(f, head, sizeof head);
  if (!r.ok()) return r.error();
  if (*r == 0) return false;
  if (*r != sizeof head) return Error::New(fmt::format("record cut short: {} of 6 frame bytes", *r));
  if (head[0] != kRecordMarker || head[5] != kRecordMarker) {
    return Error::New(fmt::format("bad record markers {:02x} {:02x}", head[0], head[5]));
  }
  const uint32_t n = GetU32BE(&head[1]);
  // Tested before the resize, so a damaged length can't ask for up to 4 GiB.
  if (n > kMaxRecordSize) return Error::New(fmt::format("record length {} exceeds maximum {}", n, kMaxRecordSize));
  data.resize(n);
  r = ReadFull(f, data.data(), n);
  if (!r.ok()) return r.error();
  if (*r != n) return Error::New(fmt::format("record cut short: {} of {} data bytes", *r, n));
  return true;
}

}  // namespace evr::fgw
