// A full disk under the spool directory and under the reports root: a small
// tmpfs mounted in a private mount namespace of a forked child, filled to
// ENOSPC by a filler file, then given space back. What the daemon wrote must
// stay readable: no queue file with a damaged record, no CSV file that reads
// back as a wrong sample; and what the spool refused while full is written
// once it has room again, nothing lost, nothing twice.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "cgroups_collector/csv.h"
#include "cgroups_collector/reporting.h"
#include "cgroups_collector/saving.h"
#include "cgroups_collector/test_util_test.h"
#include "core/number.h"
#include "fgw/fqueue.h"
#include "soak_util.h"
#include "utils/log_capture_test.h"

namespace evr::soak {
namespace {

namespace fs = std::filesystem;
using evr::testing::LogCapture;

constexpr size_t kPage = 4096;

// A temp dir made in the parent (and removed by it), where the child mounts its tmpfs.
class MountPoint {
 public:
  MountPoint() {
    std::string tmpl = (fs::temp_directory_path() / "soakfsXXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~MountPoint() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// In the child: a private mount namespace with a 256 KiB tmpfs on dir. The
// mount goes away with the child. Exits the child as skipped when it can't.
void MountSmallTmpfs(const std::string& dir) {
  auto skip = [](const std::string& why) {
    std::printf("[ soak ] skipped: %s\n", why.c_str());
    std::fflush(stdout);
    ::_exit(kChildSkip);
  };
  if (::geteuid() != 0) skip("needs root for a private mount namespace and a tmpfs mount");
  if (::unshare(CLONE_NEWNS) != 0) skip(fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno)));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    skip(fmt::format("making mounts private: {}", std::strerror(errno)));
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
    skip(fmt::format("mount tmpfs on {}: {}", dir, std::strerror(errno)));
  }
}

// Takes every free page of the file system holding path into that file.
// Returns the bytes it holds.
size_t FillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  std::string chunk(kPage, 'f');
  size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) {
      EXPECT_EQ(errno, ENOSPC);
      break;
    }
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

// Hands pages of the filler back to the file system (all of them when pages is 0).
void GiveBack(const std::string& filler, size_t held, size_t pages) {
  if (pages == 0) {
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    return;
  }
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(held / kPage * kPage - pages * kPage)), 0);
}

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// --- spool directory ---

// A record of about a kilobyte; 1000 bytes framed, so a record never starts
// on a page boundary after the 18-byte file head and one of them is always
// cut by the page that can't be had.
std::string Payload(int seq) {
  std::string head = fmt::format(R"({{"seq":{},"pad":")", seq);
  return head + std::string(994 - head.size() - 2, 'p') + "\"}";
}

TEST(DiskFull, SpoolWriterKeepsWhatAFullDiskRefusesAndLeavesEveryQueueFileReadable) {
  MountPoint mnt;
  RunInChild([&] {
    MountSmallTmpfs(mnt.path());
    const std::string spool = mnt.path() + "/var/castellan/gw.dir";
    const std::string filler = mnt.path() + "/filler";
    ::setenv("FGW_FS_BASE_DIR", spool.c_str(), 1);
    ::setenv("FGW_FS_RETENTION_SIZE", "40", 1);
    ::setenv("FGW_FS_RETENTION_TIME_SEC", "180", 1);
    ::unsetenv("FGW_SENTRY_DSN");
    LogCapture logs;
    // The daemon's gateway client: errors of the writing thread go to the
    // process log; detail lines (enabled by the capture) tell us what it took.
    auto client = api::newFgwWriter(spool, "3.6.9-3");
    ASSERT_TRUE(client.ok()) << client.error().Message();
    api::fgwWriter& w = **client;
    ASSERT_FALSE(w.Start());

    int seq = 0;
    size_t refused = 0;  // sends that reported their write failed
    // Sends n records and a marker; a send returns once the writing thread
    // has tried the write. A failed one is held and written later.
    auto write = [&](int n, const char* method = "SERVER_STATS") {
      for (int i = 0; i <= n; ++i) refused += w.Send(method, Payload(seq++)) ? 1 : 0;
    };

    ASSERT_NO_FATAL_FAILURE(write(30));
    EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u) << logs.Dump();
    EXPECT_EQ(refused, 0u);
    const int first_while_full = seq;
    const size_t held = FillUp(filler);
    ASSERT_GT(held, 0u);
    ASSERT_NO_FATAL_FAILURE(write(60));
    // A method without a file yet: its file can't be made.
    const int first_other = seq;
    ASSERT_NO_FATAL_FAILURE(write(4, "EVENTRELAY_LOG"));
    const int first_after = seq;
    EXPECT_GE(refused, static_cast<size_t>(first_after - first_other)) << "no file for a new method";
    ASSERT_NO_FATAL_FAILURE(GiveBack(filler, held, 0));
    ASSERT_NO_FATAL_FAILURE(write(60));
    ASSERT_NO_FATAL_FAILURE(write(10, "EVENTRELAY_LOG"));
    const int total = seq;
    ASSERT_FALSE(w.Stop());

    // The writer logged its failures, with their cause, and kept going. (A
    // write into the last page with room is cut short by the kernel, and the
    // rest of it is refused.)
    size_t write_errors = 0, create_errors = 0;
    for (const auto& l : logs.Lines()) {
      if (l.level < logger::Level::Error) continue;
      if (l.message.rfind("failed to write data to file: ", 0) == 0) {
        ++write_errors;
        EXPECT_NE(l.message.find("No space left on device"), std::string::npos) << l.message;
      } else if (l.message.rfind("error creating file: ", 0) == 0) {
        ++create_errors;
        EXPECT_NE(l.message.find(": No space left on device"), std::string::npos) << l.message;
      } else {
        ADD_FAILURE() << "unexpected error line: " << l.message;
      }
    }

    // Every queue file opens and every record in it reads back whole, in the
    // order written; nothing written before the disk filled up or after it
    // had room again is missing.
    std::vector<std::pair<int, int>> records;  // (seq, file index)
    size_t files = 0, tmp_files = 0;
    for (const auto& e : fs::directory_iterator(spool)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(fgw::kTmpSuffix)) {
        ++tmp_files;
        continue;
      }
      auto q = fgw::ParseFQueueName(spool, name);
      ASSERT_TRUE(q.ok()) << q.error().Message();
      auto r = q->OpenRead(OsFs());
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().Message();
      std::string data;
      int last = -1;
      for (;;) {
        auto more = fgw::ReadRecord(*r->file, data);
        ASSERT_TRUE(more.ok()) << name << " after record " << last << ": " << more.error().Message();
        if (!*more) break;
        auto j = nlohmann::json::parse(data, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << name << ": a record that is not the payload written";
        const int s = j["seq"].get<int>();
        ASSERT_EQ(data, Payload(s));
        EXPECT_GT(s, last) << name;
        last = s;
        records.emplace_back(s, static_cast<int>(files));
      }
      ++files;
    }
    EXPECT_EQ(tmp_files, 0u) << "a failed creation removes its temporary file";
    std::sort(records.begin(), records.end());
    std::vector<int> seqs;
    for (auto& [s, f] : records) seqs.push_back(s);
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a record was written twice";
    for (int s = 0; s < total; ++s) {
      EXPECT_TRUE(std::binary_search(seqs.begin(), seqs.end(), s)) << "record " << s << " is missing";
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GE(write_errors + create_errors, refused) << "each refused send has its error line";
    (void)first_while_full;
    std::printf("[ soak ] spool on a full 256 KiB tmpfs: %d records sent, %zu refused while full and written later, "
                "%zu read back from %zu files; %zu write and %zu file creation errors logged\n",
                total, refused, seqs.size(), files, write_errors, create_errors);
  });
}

// --- reports root ---

TEST(DiskFull, AccountingStoreKeepsNoHalfWrittenSampleAndReportingGoesOn) {
  MountPoint mnt;
  RunInChild([&] {
    MountSmallTmpfs(mnt.path());
    using namespace cgroups_collector;
    namespace cgt = cgroups_collector::testing;
    const std::string root = mnt.path() + "/reports";
    const std::string filler = mnt.path() + "/filler", filler2 = mnt.path() + "/filler2";
    const int64_t t0 = 1734200000;
    LogCapture logs;
    FakeClock clock{SysTime(std::chrono::seconds(t0))};
    savingContext saving(root, clock);
    auto file = [&](const std::string& dir, int64_t t) { return fmt::format("{}/report.{}.csv", dir, t); };
    auto failed = [&](const std::string& rel) {
      const std::string path = root + "/" + rel;
      return logs.Has(logger::Level::Error,
                      fmt::format("failed to write csv to {}: write {}: No space left on device", path, path));
    };

    // A save while there is room.
    saving.appendMetric("good.slice", "MemoryUsage", 2e6);
    saving.appendMetric("good.slice", "MemoryUsage", 4e6);
    saving.DoSaving();
    const std::string good = file("good.slice/MemoryUsage", t0);
    ASSERT_EQ(cgt::ListFiles(root), std::vector<std::string>{good});

    // Two pages left: the short series takes one; the long one (a 45 KB
    // line) gets the other written and then fails.
    const size_t held = FillUp(filler);
    ASSERT_NO_FATAL_FAILURE(GiveBack(filler, held, 2));
    clock.Advance(std::chrono::seconds(60));
    saving.appendMetric("a-short.slice", "PIDs", 7);
    for (int i = 0; i < 3000; ++i) saving.appendMetric("b-long.slice", "ExecutionTime", 1.5e9 + i);
    saving.DoSaving();
    const std::string short_file = file("a-short.slice/PIDs", t0 + 60);
    EXPECT_TRUE(failed(file("b-long.slice/ExecutionTime", t0 + 60))) << logs.Dump();
    // No page at all: the file can't get its first byte.
    const size_t held2 = FillUp(filler2);
    clock.Advance(std::chrono::seconds(60));
    saving.appendMetric("c-none.slice", "PIDs", 5);
    saving.DoSaving();
    EXPECT_TRUE(failed(file("c-none.slice/PIDs", t0 + 120))) << logs.Dump();
    EXPECT_EQ(cgt::ListFiles(root), (std::vector<std::string>{short_file, good})) << "a failed write leaves no file";

    // The report on the still-full disk: the whole files count, nothing of
    // the failed ones; the store is gone afterwards.
    clock.Advance(std::chrono::seconds(60));
    cgt::RecordingSender sender;
    {
      reportingContext reporting(root, sender, clock);
      reporting.DoReporting();
      reporting.Wait();
    }
    EXPECT_FALSE(fs::exists(root));
    auto calls = sender.Calls();
    ASSERT_EQ(calls.size(), 1u);
    auto rows = nlohmann::json::parse(calls[0].payload);
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    for (const auto& r : rows) {
      if (r["slice"] == "good.slice") {
        EXPECT_EQ(r["measurements"], 2);
        EXPECT_EQ(r["mean"], 3);
        EXPECT_EQ(r["timestamp_from"], t0);
      } else {
        EXPECT_EQ(r["slice"], "a-short.slice");
        EXPECT_EQ(r["measurements"], 1);
        EXPECT_EQ(r["mean"], 7);
        EXPECT_EQ(r["timestamp_from"], t0 + 60);
      }
    }

    // Room again: the next save is whole.
    ASSERT_NO_FATAL_FAILURE(GiveBack(filler, held, 0));
    ASSERT_NO_FATAL_FAILURE(GiveBack(filler2, held2, 0));
    saving.appendMetric("c-none.slice", "PIDs", 9);
    saving.DoSaving();
    auto rec = readCSV(root + "/" + file("c-none.slice/PIDs", t0 + 180));
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    EXPECT_EQ(*rec, (std::vector<std::string>{"9", FormatG(static_cast<double>(t0 + 180))}));
    std::printf("[ soak ] reports root on a full 256 KiB tmpfs: 2 failed CSV writes logged (one cut short, "
                "one with no byte), no file of theirs kept; the report sent %zu rows and removed the store\n",
                rows.size());
  });
}

}  // namespace
}  // namespace evr::soak
