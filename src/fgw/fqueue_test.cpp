/*
 * Checks queue files down to their bytes and error texts, so a change to the format or to a
 * message in the code under test has to be made here as well. Files are mostly real ones in a
 * temporary directory, and a fake clock held at 1700000000 makes stamps and time limits exact.
 * Where something has to go wrong, FaultyFs breaks one chosen step of Create, and CountingFile
 * takes the place of the file to count writes or cut them short. Damage for the reader to find is
 * made by writing the bytes directly.
 */
#include "fgw/fqueue.h"

#include <regex>

#include <gtest/gtest.h>

#include "fgw/test_util.h"

namespace evr::fgw {
namespace {

using testing::Hex;
using testing::ListDir;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Where a FaultyFs makes creation fail.
enum class FailAt { kNone, kOpenTmp, kWriteSize, kShortHeader, kSync, kClose, kRename, kReopen };

// The real file system with one injected failure.
class FaultyFs : public FileSystem {
 public:
  // The one failure point is also handed to each file that OpenFile returns, as writing, syncing
  // and closing fail there and not in the file system.
  explicit FaultyFs(FailAt at) : at_(at) {}

  class FaultyFile : public File {
   public:
    FaultyFile(std::unique_ptr<File> f, FailAt at) : f_(std::move(f)), at_(at) {}
    Result<size_t> Write(const void* data, size_t n) override {
      // Create writes the size first and the header second, so the count tells the two apart. A
      // new write ahead of them would move the failures to the wrong step.
      ++writes_;
      if (at_ == FailAt::kWriteSize && writes_ == 1) return Error::New("disk on fire");
      // One byte less is really written and reported, without an error: 16 of 17 for the header
      // used below.
      if (at_ == FailAt::kShortHeader && writes_ == 2) return f_->Write(data, n - 1);
      return f_->Write(data, n);
    }
    Result<size_t> Read(void* data, size_t n) override { return f_->Read(data, n); }
    Error Sync() override { return at_ == FailAt::kSync ? Error::New("sync refused") : f_->Sync(); }
    Error Close() override {
      // The real file is closed first, so the made-up failure leaks no descriptor. Only the first
      // call reports it; the second comes from teardownFile.
      Error e = f_->Close();
      if (at_ == FailAt::kClose && !closed_once_) {
        closed_once_ = true;
        return Error::New("close refused");
      }
      return e;
    }
    const std::string& Name() const override { return f_->Name(); }

   private:
    std::unique_ptr<File> f_;
    FailAt at_;
    int writes_ = 0;
    bool closed_once_ = false;
  };

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override {
    // Create opens twice, and the flags tell which: O_CREAT for the temporary file, O_APPEND for
    // the reopened one.
    if (at_ == FailAt::kOpenTmp && (flags & O_CREAT)) return Error::New("no space");
    if (at_ == FailAt::kReopen && (flags & O_APPEND)) return Error::New("gone");
    auto f = OsFs().OpenFile(path, flags, mode);
    if (!f.ok()) return f.error();
    return std::unique_ptr<File>(new FaultyFile(std::move(*f), at_));
  }
  Result<std::unique_ptr<File>> Open(const std::string& path) override { return OsFs().Open(path); }
  Error Rename(const std::string& from, const std::string& to) override {
    if (at_ == FailAt::kRename) return Error::New("rename refused");
    return OsFs().Rename(from, to);
  }
  Error Remove(const std::string& path) override { return OsFs().Remove(path); }
  Result<FileInfo> Stat(const std::string& path) override { return OsFs().Stat(path); }
  Error MkdirAll(const std::string& path, mode_t mode) override { return OsFs().MkdirAll(path, mode); }

 private:
  FailAt at_;
};

// Sets the fields without the limits of NewFqueueHeader, so headers that it would refuse can be
// made.
FQueueHeader Header(uint32_t max_count, int64_t created, int64_t outdate) {
  FQueueHeader h;
  h.set_maxcount(max_count);
  h.set_createdtime(created);
  h.set_outdatetime(outdate);
  return h;
}

TEST(FQueue, GoldenHeaderAndRecordBytes) {
  TempDir dir;
  FakeClock clock(SysTime(std::chrono::seconds(1700000000)));
  auto h = NewFqueueHeader(500, std::chrono::seconds(180), clock);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->version(), 0);

  auto q = NewFQueue(dir.path(), "castellan-eventrelay", "castellan_gw", "SERVER_STATS");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto f = q->Create(OsFs(), *h);
  ASSERT_TRUE(f.ok()) << f.error().Message();

  // The first four bytes give the length of the rest, 0x11 or 17.
  const std::string golden = "00 00 00 11 50 f4 03 a0 01 80 e2 cf aa 06 a8 01 b4 e3 cf aa 06";
  EXPECT_EQ(Hex(ReadFileBytes(q->String())), golden);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{q->Name()}) << "no _tmp file may remain";

  std::vector<uint8_t> scratch;
  // WriteFqueueData chooses its path by capacity; without this the records would take the
  // gathering write.
  scratch.reserve(kScratchSize);
  ASSERT_FALSE(WriteFqueueData(**f, scratch, "{\"a\":1}"));
  ASSERT_FALSE(WriteFqueueData(**f, scratch, ""));
  EXPECT_EQ(Hex(ReadFileBytes(q->String())),
            golden + " 7e 00 00 00 07 7e 7b 22 61 22 3a 31 7d 7e 00 00 00 00 7e");

  // The reader gets the header back and the records in order.
  auto r = q->OpenRead(OsFs(), clock);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->header.maxcount(), 500u);
  EXPECT_EQ(r->header.createdtime(), 1700000000);
  EXPECT_EQ(r->header.outdatetime(), 1700000180);
  std::string data;
  std::vector<std::string> records;
  for (;;) {
    auto more = ReadRecord(*r->file, data);
    ASSERT_TRUE(more.ok()) << more.error().Message();
    // The end is told by the returned value and not by empty data, as the second record is empty
    // itself.
    if (!*more) break;
    records.push_back(data);
  }
  EXPECT_EQ(records, (std::vector<std::string>{"{\"a\":1}", ""}));
}

TEST(FQueue, NewFQueueChecksAndNames) {
  struct Case {
    const char *dir, *src, *dst, *method;
    const Error* want;
  } cases[] = {
      {"/spool", "src", "dst", "M", nullptr},
      {"spool", "src", "dst", "M", &errInvalidPath},
      {"", "src", "dst", "M", &errInvalidPath},
      {"/spool", "", "dst", "M", &errInvalidFQueue},
      {"/spool", "src", "", "M", &errInvalidFQueue},
      {"/spool", "src", "dst", "", &errInvalidFQueue},
      {"/spool", "s.rc", "dst", "M", &errInvalidFQueue},
      {"/spool", "src", "d.st", "M", &errInvalidFQueue},
      {"/spool", "src", "dst", "M.", &errInvalidFQueue},
  };
  for (const Case& c : cases) {
    auto q = NewFQueue(c.dir, c.src, c.dst, c.method);
    if (c.want) {
      EXPECT_TRUE(!q.ok() && q.error().Is(*c.want)) << c.dir << " " << c.src << " " << c.dst << " " << c.method;
    } else {
      EXPECT_TRUE(q.ok()) << q.error().Message();
    }
  }
  // The doubled and trailing slashes check that String cleans the path, and two calls with equal
  // input check that the names still differ.
  auto a = NewFQueue("/spool//x/", "castellan-eventrelay", "castellan_gw", "SERVER_STATS");
  auto b = NewFQueue("/spool//x/", "castellan-eventrelay", "castellan_gw", "SERVER_STATS");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->Name(), b->Name());
  EXPECT_TRUE(std::regex_match(
      a->Name(), std::regex(R"(castellan-eventrelay\.castellan_gw\.SERVER_STATS\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.log)")))
      << a->Name();
  EXPECT_EQ(a->String(), "/spool/x/" + a->Name());
  EXPECT_EQ(a->Method(), "SERVER_STATS");
  EXPECT_EQ(a->Dest(), "castellan_gw");
  auto parsed = ParseFQueueName("/spool/x", a->Name());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Method(), "SERVER_STATS");
  EXPECT_FALSE(ParseFQueueName("/spool", "a.b.c.log").ok());
}

TEST(FQueue, HeaderLimits) {
  FakeClock clock(SysTime(std::chrono::seconds(1700000000)));
  using std::chrono::seconds;
  EXPECT_TRUE(NewFqueueHeader(1000, seconds(180), clock).ok());
  EXPECT_TRUE(NewFqueueHeader(1001, seconds(180), clock).error().Is(errInvalidMaxCount));
  EXPECT_TRUE(NewFqueueHeader(10, seconds(3600), clock).ok());
  // Fails only because the ttl is compared before it is cut down to seconds; afterwards it would
  // equal the allowed 3600.
  EXPECT_TRUE(NewFqueueHeader(10, seconds(3600) + std::chrono::nanoseconds(1), clock).error().Is(errInvalidTTL));
  auto zero = NewFqueueHeader(10, seconds(0), clock);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->outdatetime(), zero->createdtime());
  auto neg = NewFqueueHeader(10, seconds(-5), clock);
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->outdatetime(), 1700000000 - 5);
}

TEST(FQueue, OpenReadChecks) {
  TempDir dir;
  FakeClock clock(SysTime(std::chrono::seconds(1700000000)));
  auto q = NewFQueue(dir.path(), "src", "dst", "M");
  ASSERT_TRUE(q.ok());
  const std::string path = q->String();

  // Builds the start of the file by hand, with the length in the last of four bytes. That holds
  // for bodies up to 255 bytes, and the headers here are far shorter.
  auto encoded = [](const FQueueHeader& h) {
    std::string body = h.SerializeAsString();
    std::string out = {0, 0, 0, static_cast<char>(body.size())};
    return out + body;
  };
  const std::string good = encoded(Header(500, 1700000000, 1700000180));
  // Byte strings with zeros are given with their length, as a plain literal would end at the first
  // one. "header cut" keeps 7 bytes of the file, the 4 of the length and 3 of the 17 header bytes,
  // hence (3/17).
  struct Case {
    std::string name, bytes, want;  // want: "" accepted, else the exact error text
    const Error* fixed = nullptr;
  } cases[] = {
      {"golden", good, ""},
      {"outdate in the past", encoded(Header(5, 1600000000, 1600000180)), ""},
      {"outdate exactly one hour ahead", encoded(Header(5, 1700000000, 1700003600)), ""},
      {"maxCount 1000", encoded(Header(1000, 1700000000, 1700000180)), ""},
      {"empty file", "", "failed to read header size from file '" + path + "': EOF"},
      {"two bytes", std::string("\0\0", 2), "failed to read header size from file '" + path + "': unexpected EOF"},
      {"size 0", std::string("\0\0\0\0", 4), "invalid header size 0"},
      {"size 33", std::string("\0\0\0\x21", 4) + std::string(33, 'x'), "invalid header size 33"},
      {"size above int32", std::string("\xff\xff\xff\xff", 4), "invalid header size -1"},
      {"header cut", good.substr(0, 7), "failed to read header (3/17) from file '" + path + "': unexpected EOF"},
      {"header garbage", std::string("\0\0\0\x02\xff\xff", 6),
       "failed to unmarshal header from file '" + path + "': cannot parse invalid wire-format data"},
      {"maxCount 1001", encoded(Header(1001, 1700000000, 1700000180)), "invalid maxCount", &errInvalidMaxCount},
      {"outdate beyond an hour", encoded(Header(5, 1700000000, 1700003601)), "invalid ttl", &errInvalidTTL},
      {"both: ttl wins", encoded(Header(1001, 1700000000, 1700009999)), "invalid ttl", &errInvalidTTL},
  };
  for (const Case& c : cases) {
    // Accepted files carry one empty record after the header.
    WriteFileBytes(path, c.want.empty() ? c.bytes + std::string("\x7e\0\0\0\0\x7e", 6) : c.bytes);
    auto r = q->OpenRead(OsFs(), clock);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      std::string data;
      // The record added to accepted files is only found if OpenRead stopped right behind the
      // header.
      auto rec = ReadRecord(*r->file, data);
      EXPECT_TRUE(rec.ok() && *rec && data.empty()) << c.name << ": positioned at the first record";
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      // Equal text does not prove that callers can match the error, so Is is tested too.
      if (c.fixed) {
        EXPECT_TRUE(r.error().Is(*c.fixed)) << c.name;
      }
    }
  }
  // A new queue has a new UUID, so no file of that name exists. OpenRead has to pass the cause on
  // for IsNotFound to hold.
  auto missing = NewFQueue(dir.path(), "src", "dst", "M")->OpenRead(OsFs(), clock);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().Message();
}

// The cases follow the steps of Create in order. Up to the rename a failure must leave the
// directory empty; after it the file already has its final name and stays.
TEST(FQueue, CreateFailuresLeaveNoTemporaryFile) {
  TempDir dir;
  const FQueueHeader h = Header(500, 1700000000, 1700000180);
  struct Case {
    FailAt at;
    std::string prefix;  // the error text begins with this (paths filled below)
    bool final_left;     // a header-only final file remains
  } cases[] = {
      {FailAt::kOpenTmp, "failed to create temporary FQueue file '{tmp}': no space", false},
      {FailAt::kWriteSize, "failed to write header size to temporary file '{tmp}': disk on fire", false},
      {FailAt::kShortHeader, "failed to write header (17/16) to temporary file '{tmp}': short write", false},
      {FailAt::kSync, "failed to sync temporary file '{tmp}': sync refused", false},
      {FailAt::kClose, "failed to close temporary file '{tmp}': close refused", false},
      {FailAt::kRename, "failed to rename temporary file '{tmp}' to '{path}': rename refused", false},
      {FailAt::kReopen, "failed to open FQueue file '{path}': gone", true},
  };
  for (const Case& c : cases) {
    auto q = NewFQueue(dir.path(), "src", "dst", "M");
    ASSERT_TRUE(q.ok());
    FaultyFs fs(c.at);
    auto f = q->Create(fs, h);
    ASSERT_FALSE(f.ok()) << static_cast<int>(c.at);
    std::string want = c.prefix;
    // The path holds a random UUID, so the table can't spell it out and uses placeholders that are
    // filled in here.
    want = std::regex_replace(want, std::regex(R"(\{tmp\})"), q->String() + "_tmp");
    want = std::regex_replace(want, std::regex(R"(\{path\})"), q->String());
    EXPECT_EQ(f.error().Message(), want);
    std::vector<std::string> left = ListDir(dir.path());
    EXPECT_EQ(left, c.final_left ? std::vector<std::string>{q->Name()} : std::vector<std::string>{})
        << static_cast<int>(c.at);
    // The next case lists the same directory and must not find this file in it.
    for (auto& n : left) std::filesystem::remove(dir.path() + "/" + n);
  }
}

// A stream that accepts at most limit bytes per write and counts the calls.
class CountingFile : public File {
 public:
  explicit CountingFile(size_t limit = SIZE_MAX) : limit_(limit) {}
  Result<size_t> Write(const void* data, size_t n) override {
    ++calls;
    // Takes part of the data and says so without an error, which is how a short write looks to
    // WriteFqueueData. WriteGather is not overridden, so the base class has to bring the gathering
    // write here as well.
    size_t k = std::min(n, limit_);
    bytes.append(static_cast<const char*>(data), k);
    return k;
  }
  Result<size_t> Read(void*, size_t) override { return size_t{0}; }
  Error Sync() override { return {}; }
  Error Close() override { return {}; }
  const std::string& Name() const override { return name_; }
  int calls = 0;
  std::string bytes;

 private:
  size_t limit_;
  std::string name_ = "mem";
};

TEST(FQueue, WriteFqueueDataSizesAndSingleWrite) {
  std::vector<uint8_t> scratch;
  scratch.reserve(kScratchSize);

  CountingFile f;
  std::string max(kMaxRecordSize, 'x');
  // The record is 10485766 bytes, far above the reserved 1024, so it takes the gathering write.
  // The length 10485760 is 0x00a00000, seen in the frame as 00 a0 00 00.
  ASSERT_FALSE(WriteFqueueData(f, scratch, max));
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(f.bytes.size(), kMaxRecordSize + 6);
  EXPECT_EQ(Hex(f.bytes.substr(0, 6)), "7e 00 a0 00 00 7e");
  EXPECT_EQ(scratch.capacity(), kScratchSize) << "a large record must not grow the shared buffer";

  Error too_big = WriteFqueueData(f, scratch, std::string(kMaxRecordSize + 1, 'x'));
  EXPECT_TRUE(too_big.Is(errInvalidMessageSize));
  EXPECT_EQ(too_big.Message(), "data size 10485761 exceeds maximum 10485760: invalid message size");
  EXPECT_EQ(f.calls, 1) << "nothing is written for a refused record";

  // A short write: the rest is tried, and what it says is the cause.
  CountingFile shortf(3);
  // The record is 9 bytes and each write takes 3. The first leaves 6, the second takes 3 of those,
  // and the sum of 6 is what the message gives. There is no third try.
  Error cut = WriteFqueueData(shortf, scratch, "abc");
  EXPECT_EQ(cut.Message(), "short write (6 of 9 bytes)");
  EXPECT_EQ(shortf.calls, 2);
}

TEST(FQueue, ReadRecordRejectsDamage) {
  TempDir dir;
  auto q = NewFQueue(dir.path(), "src", "dst", "M");
  ASSERT_TRUE(q.ok());
  // The returned file is dropped at once; only the header it left on disk is wanted, as the start
  // of each damaged file below.
  ASSERT_TRUE(q->Create(OsFs(), Header(5, 1700000000, 1700000180)).ok());
  const std::string head = ReadFileBytes(q->String());
  FakeClock clock(SysTime(std::chrono::seconds(1700000000)));
  // Literals are split after the second marker because a hex escape would swallow a following "a"
  // or "b" as further digits. The last case has the length bytes 01 00 00 01, which is 16777217,
  // and no data: it has to fail on the length alone.
  struct Case {
    std::string tail, want;
  } cases[] = {
      {std::string("\x7e\0\0\0\x03\x7e" "ab", 8), "record cut short: 2 of 3 data bytes"},
      {std::string("\x7e\0\0", 3), "record cut short: 3 of 6 frame bytes"},
      {std::string("\x7f\0\0\0\x01\x7e" "a", 7), "bad record markers 7f 7e"},
      {std::string("\x7e\x01\0\0\x01\x7e", 6), "record length 16777217 exceeds maximum 10485760"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(q->String(), head + c.tail);
    auto r = q->OpenRead(OsFs(), clock);
    ASSERT_TRUE(r.ok());
    std::string data;
    auto rec = ReadRecord(*r->file, data);
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace evr::fgw
