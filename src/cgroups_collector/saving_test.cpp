/*
 * Exercises the path from appended values to files on disk, along with the name escaping and CSV
 * functions it relies on. The fixture's savingContext writes below a temporary directory and takes
 * its time from a fake clock, so file names and record starts are exact. Some tests save and
 * inspect the files, while others take the map out directly and check the series. Log capture
 * shows which inputs were refused.
 */
#include "cgroups_collector/saving.h"

#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "cgroups_collector/csv.h"
#include "cgroups_collector/escaping.h"
#include "cgroups_collector/message/message.h"
#include "cgroups_collector/test_util_test.h"
#include "utils/log_capture_test.h"

namespace evr::cgroups_collector {
namespace {

using testing::ListFiles;
using testing::ReadFile;
using testing::TempDir;
using evr::testing::LogCapture;
namespace fs = std::filesystem;

TEST(SeriesTexts, UnparsableTextsAreLoggedAndLeftOut) {
  LogCapture logs;
  EXPECT_EQ(seriesFromString({"1", "x", "3"}), (series{1, 3}));
  EXPECT_TRUE(logs.HasPrefix("failed to parse float x: ")) << logs.Dump();
}

// Each case is checked in both directions. Escaping works on bytes, so a two-byte UTF-8 character
// becomes two escapes, and the NUL case needs an explicit length because the literal would
// otherwise end there. Note that ".." passes unchanged: escaping alone doesn't keep a name below
// the root, which is why saveMetrics also calls SafeGroupDirName.
TEST(PathSegment, EncodeAndDecode) {
  struct Case {
    std::string key, encoded;
  } cases[] = {
      {"Rampart.slice", "Rampart.slice"},
      {"/Rampart.slice/Rampart-web.slice/", "%2FRampart.slice%2FRampart-web.slice%2F"},
      {"a;b,c?d e", "a%3Bb%2Cc%3Fd%20e"},
      {"$&+:=@~_-.", "$&+:=@~_-."},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"..", ".."},
      {"%", "%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.key), c.encoded);
    auto back = UnescapePathSegment(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(*back, c.key);
  }
  // Decoding leaves a plus sign alone, unlike form decoding, and accepts lower-case hex digits.
  EXPECT_EQ(*UnescapePathSegment("a+b%2f"), "a+b/");
  for (const char* bad : {"%", "%2", "%zz", "ab%G1"}) EXPECT_FALSE(UnescapePathSegment(bad).ok()) << bad;
}

TEST(CSV, WriteAndReadOneRecord) {
  TempDir dir;
  std::string path = dir.str() + "/r.csv";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(writeCSV(path, {"1", "2.5", "1.734190123e+09"}));
  EXPECT_EQ(ReadFile(path), "1,2.5,1.734190123e+09\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readCSV(path), (std::vector<std::string>{"1", "2.5", "1.734190123e+09"}));

  // Only the first record that isn't blank is returned: two empty lines followed by 3,4 and 5,6
  // give 3, 4. An empty file is a success with no fields, while a stray or unclosed quote is an
  // error.
  struct Case {
    std::string content;
    bool ok;
    std::vector<std::string> fields;
  } cases[] = {
      {"", true, {}},
      {"\n\n3,4\n5,6\n", true, {"3", "4"}},
      {"7,8\r\n", true, {"7", "8"}},
      {"9", true, {"9"}},
      {"\"a,b\",c\n", true, {"a,b", "c"}},
      {"a\"b,c\n", false, {}},
      {"\"open,c\n", false, {}},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path, c.content);
    auto r = readCSV(path);
    EXPECT_EQ(r.ok(), c.ok) << c.content;
    if (r.ok()) {
      EXPECT_EQ(*r, c.fields) << c.content;
    }
  }
  EXPECT_TRUE(readCSV(dir.str() + "/missing.csv").error().IsNotFound());
  // The write fails here because writeCSV doesn't create parent directories; saveMetrics makes
  // them beforehand.
  EXPECT_TRUE(writeCSV(dir.str() + "/no/such/dir/x.csv", {"1"}));
}

class SavingTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared before s, which keeps a reference to the clock.
  FakeClock clock{SysTime(std::chrono::seconds(1734190005))};
  std::string root = dir.str() + "/reports";
  savingContext s{root, clock};
};

// The first group starts at 1734190005 and keeps that start although its second value arrives ten
// seconds later. The second group first appears at 1734190015. Another 3585 seconds lead to
// 1734193600, which names both files.
TEST_F(SavingTest, SavesOneFilePerGroupAndMetricEndingWithTheRecordStart) {
  s.appendMetric("Rampart.slice", "PIDs", 1);
  clock.Advance(std::chrono::seconds(10));
  s.appendMetric("Rampart.slice", "PIDs", 1234567);
  s.appendMetric("/Rampart.slice/Rampart-web.slice/", "CpuUser", 0.00001);
  clock.Advance(std::chrono::seconds(3585));  // 11:00:00 of the example: 1734193600
  s.DoSaving();
  EXPECT_EQ(ListFiles(root), (std::vector<std::string>{
                                 "%2FRampart.slice%2FRampart-web.slice%2F/CpuUser/report.1734193600.csv",
                                 "Rampart.slice/PIDs/report.1734193600.csv"}));
  EXPECT_EQ(ReadFile(root + "/Rampart.slice/PIDs/report.1734193600.csv"), "1,1.234567e+06,1.734190005e+09\n");
  EXPECT_EQ(ReadFile(root + "/%2FRampart.slice%2FRampart-web.slice%2F/CpuUser/report.1734193600.csv"),
            "1e-05,1.734190015e+09\n");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/Rampart.slice/PIDs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The map was emptied: a second save writes nothing new.
  clock.Advance(std::chrono::seconds(1));
  // The clock has moved on by a second, so a save that still held values would create files with
  // new names and raise the count above 2. Without that step it would overwrite the old files
  // unnoticed.
  s.DoSaving();
  EXPECT_EQ(ListFiles(root).size(), 2u);
}

TEST_F(SavingTest, EmptySaveCreatesNothing) {
  s.DoSaving();
  EXPECT_FALSE(fs::exists(root));
}

// The values of the first save are replaced, not merged, since both saves produce the same file
// name.
TEST_F(SavingTest, SameSecondSaveReplacesTheFile) {
  s.appendMetric("g", "m", 1);
  s.DoSaving();
  s.appendMetric("g", "m", 2);
  s.DoSaving();
  auto files = ListFiles(root);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(root + "/" + files[0]).substr(0, 2), "2,");
}

// Group names arrive from the report socket: whatever they hold, every file
// lands exactly two levels below the reports root.
TEST_F(SavingTest, UntrustedGroupKeysStayInsideTheRoot) {
  // Of the eight keys, three are dropped by name and the 300-character one fails when its
  // directory is made. The other four are stored, for example "/" as %2F and "..%2F" as ..%252F.
  const std::string keys[] = {"..", ".", "", "../../etc", "/", "a/../../b", "..%2F", std::string(300, 'x')};
  for (const auto& k : keys) s.appendMetric(k, "ExecutionTime", 1);
  LogCapture logs;
  s.DoSaving();
  size_t inRoot = 0;
  // The walk begins at the parent of the reports root so that a file written beside the root would
  // be found too.
  for (auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), root);
    // The three components are the group, the metric and the file name.
    EXPECT_EQ(std::distance(rel.begin(), rel.end()), 3) << e.path();
    EXPECT_NE(rel.begin()->string(), "..") << e.path();
    ++inRoot;
  }
  EXPECT_EQ(inRoot, 4u);  // "..", "." and "" dropped, the overlong name refused
  EXPECT_TRUE(fs::exists(root + "/..%2F..%2Fetc/ExecutionTime"));
  EXPECT_TRUE(logs.HasPrefix("failed to make directory ")) << "the overlong name is refused by the kernel";
}

TEST_F(SavingTest, CleanupEmptiesTheRootAndIsSilentWithoutIt) {
  LogCapture logs;
  s.DoCleanup();
  EXPECT_EQ(logs.Lines().size(), 0u);
  s.appendMetric("g", "m", 1);
  s.DoSaving();
  // A plain file directly in the root shows that cleanup isn't limited to group directories.
  testing::WriteFile(root + "/stray", "x");
  s.DoCleanup();
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(SavingTest, HandleRecordsExecutionTime) {
  auto frame = message::EncodeFrame("Rampart.slice", 1500000000);
  // handle expects the body alone, so the two bytes in front of it in the frame are cut off.
  s.handle(std::string_view(*frame).substr(2));
  // A negative time is recorded like any other. The temporary frame lives until the end of the
  // full expression, so the view stays valid during the call.
  s.handle(std::string_view(*message::EncodeFrame("other", -5)).substr(2));
  LogCapture logs;
  s.handle(std::string("\x0a\x01x", 3));  // no time_ns
  s.handle("");
  EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 2u);
  EXPECT_TRUE(logs.HasPrefix("failed to unmarshal message: "));
  auto m = s.copyAndClearCgroupSeries();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["Rampart.slice"].seriesMap["ExecutionTime"], (series{1500000000}));
  EXPECT_EQ(m["other"].seriesMap["ExecutionTime"], (series{-5}));
}

// Fields left at zero still get a series, so a single measurement yields the full set of names: 21
// for V2 and 24 for V1.
TEST_F(SavingTest, MeasurementsAppendEverySeriesInOneStep) {
  groupsMeasurementV2 m2;
  m2.Stats["Rampart.slice"].Memory.Usage = 7;
  m2.Stats["Rampart.slice"].CPU.Total.Max = 0.5;
  s.appendGroupMeasurementV2(m2);
  groupsMeasurementV1 m1;
  m1.Stats["/x/"].PIDs = 6;
  m1.Stats["/x/"].IO.IoServicedRecursive.Total.Max = 3;
  s.appendGroupMeasurementV1(m1);
  auto all = s.copyAndClearCgroupSeries();
  EXPECT_EQ(all["Rampart.slice"].seriesMap.size(), 21u);
  EXPECT_EQ(all["Rampart.slice"].seriesMap["MemoryUsage"], (series{7}));
  EXPECT_EQ(all["Rampart.slice"].seriesMap["CpuTotalMax"], (series{0.5}));
  EXPECT_EQ(all["/x/"].seriesMap.size(), 24u);
  EXPECT_EQ(all["/x/"].seriesMap["PIDs"], (series{6}));
  EXPECT_EQ(all["/x/"].seriesMap["IoServicedRecursiveTotalMax"], (series{3}));
  // The previous call took the map out, so nothing is left for a second one.
  EXPECT_TRUE(s.copyAndClearCgroupSeries().empty());
}

}  // namespace
}  // namespace evr::cgroups_collector
