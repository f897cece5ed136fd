/*
 * Checks the summary arithmetic on plain vectors, then drives whole reports over CSV files in a
 * temporary directory. The fixture writes files at root/escaped group/metric/file, DoReporting
 * reads and deletes them, and a recording sender keeps the payload for comparison. Sending runs on
 * threads of its own, so Wait has to come before the sent rows are read. A fake clock fixes the
 * end time of the rows.
 */
#include "cgroups_collector/reporting.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cgroups_collector/escaping.h"
#include "cgroups_collector/saving.h"
#include "cgroups_collector/test_util_test.h"
#include "utils/log_capture_test.h"

namespace evr::cgroups_collector {
namespace {

using evr::testing::LogCapture;
namespace fs = std::filesystem;
using testing::RecordingSender;
using testing::TempDir;
using testing::WriteFile;

// The expected variance divides by n - 1: for 10, 20, 30, 40 the squared deviations add up to 500,
// giving 500 / 3. A percentile takes x = n * p. A whole x picks the x-th smallest sample, and a
// fractional one the mean of its two neighbours: p90 of four samples has x = 3.6, so (30 + 40) / 2
// = 35. One sample has variance 0, and no samples leave the whole Summary at zero.
TEST(CalculateSummary, Examples) {
  struct Case {
    std::vector<double> samples;
    Summary want;
  } cases[] = {
      {{10, 20, 30, 40}, {4, 10, 40, 100, 25, 500.0 / 3, 10, 20, 30, 35, 35}},
      {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, {10, 1, 10, 55, 5.5, 55.0 / 6, 2.5, 5, 7.5, 9, 9.5}},
      {{2, 1}, {2, 1, 2, 3, 1.5, 0.5, 1, 1, 1.5, 1.5, 1.5}},
      {{7}, {1, 7, 7, 7, 7, 0, 7, 7, 7, 7, 7}},
      {{}, {}},
  };
  for (auto& c : cases) {
    std::vector<double> v = c.samples;
    Summary s = calculateSummary(v);
    const auto& w = c.want;
    EXPECT_EQ(s.count, w.count);
    EXPECT_DOUBLE_EQ(s.min, w.min);
    EXPECT_DOUBLE_EQ(s.max, w.max);
    EXPECT_DOUBLE_EQ(s.total, w.total);
    EXPECT_DOUBLE_EQ(s.mean, w.mean);
    EXPECT_NEAR(s.variance, w.variance, 1e-9);
    EXPECT_DOUBLE_EQ(s.p25, w.p25);
    EXPECT_DOUBLE_EQ(s.p50, w.p50);
    EXPECT_DOUBLE_EQ(s.p75, w.p75);
    EXPECT_DOUBLE_EQ(s.p90, w.p90);
    EXPECT_DOUBLE_EQ(s.p95, w.p95);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  }
}

TEST(Percentile, SmallIndexUsesTheFirstSample) {
  std::vector<double> s = {1, 2, 3};
  EXPECT_EQ(percentile(s, 0.25), 1);   // x = 0.75, k = 0
  EXPECT_EQ(percentile(s, 0.5), 1.5);  // x = 1.5
  EXPECT_EQ(percentile(s, 0.95), 2.5);
}

// The scaling goes by exact metric, not by prefix: IoWios is scaled while IoServicedRecursiveRead
// is not. An unknown name keeps its values as they are.
TEST(AdjustMetric, Factors) {
  for (const char* m : {"MemoryUsage", "MemoryTotalRSS", "IoServiceBytesRecursiveTotalMax", "IoWios", "IoMajor"}) {
    EXPECT_EQ(adjustMetric(m), 1e-6) << m;
  }
  for (const char* m : {"PIDs", "CpuTotalMax", "IoServicedRecursiveRead", "ExecutionTime", "unknown"}) {
    EXPECT_EQ(adjustMetric(m), 1) << m;
  }
}

class ReportingTest : public ::testing::Test {
 protected:
  // Only the group is escaped; the metric is used as a directory name unchanged.
  void Csv(const std::string& group, const std::string& metric, const std::string& file, const std::string& text) {
    WriteFile(root + "/" + EscapePathSegment(group) + "/" + metric + "/" + file, text);
  }
  // EXPECT is used because a gtest ASSERT needs a function returning void. The check for an empty
  // list then keeps calls[0] in range after such a failure.
  nlohmann::json SentRows() {
    auto calls = sender.Calls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    EXPECT_EQ(calls[0].method, "CGROUP_ACCOUNTING_STATS");
    return nlohmann::json::parse(calls[0].payload);
  }
  // Searches by slice and metric, so the tests don't depend on the order of the rows. A missing
  // row is a non-fatal failure and yields a null value.
  nlohmann::json Row(const nlohmann::json& rows, const std::string& slice, const std::string& metric) {
    for (const auto& r : rows) {
      if (r["slice"] == slice && r["metric"] == metric) return r;
    }
    ADD_FAILURE() << "no row " << slice << " " << metric;
    return {};
  }
  TempDir dir;
  std::string root = dir.str() + "/reports";
  FakeClock clock{SysTime(std::chrono::seconds(1734200000))};
  RecordingSender sender;
  // Declared last so that it is destroyed first: its destructor waits for sending threads, which
  // still use sender.
  reportingContext r{root, sender, clock};
};

// The last field of each file is its start and the fields before it are samples. The three
// MemoryUsage files pool to 2e+06 and 4e+06, scaled by 1e-6 to 2 and 4, with 100 as the earliest
// start. The start-only file adds no measurement.
TEST_F(ReportingTest, PoolsFilesScalesAndSendsRows) {
  Csv("Rampart.slice", "MemoryUsage", "report.1.csv", "2e+06,300\n");
  Csv("Rampart.slice", "MemoryUsage", "report.2.csv", "4e+06,100\n");
  Csv("Rampart.slice", "MemoryUsage", "report.3.csv", "200\n");  // a start only
  Csv("/Rampart.slice/Rampart-web.slice/", "ExecutionTime", "report.1.csv", "1.5e+09,2.5e+09,1.734190123e+09\n");
  Csv("Rampart.slice", "Empty", "report.1.csv", "");
  // Neither sample parses, so this metric has nothing left to summarise. Together with the empty
  // file it explains why only two rows are expected.
  Csv("Rampart.slice", "Bad", "report.1.csv", "x,y,5\n");
  LogCapture logs;
  r.DoReporting();
  r.Wait();
  EXPECT_FALSE(fs::exists(root));

  auto rows = SentRows();
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  auto mem = Row(rows, "Rampart.slice", "MemoryUsage");
  EXPECT_EQ(mem["timestamp_from"], 100);
  EXPECT_EQ(mem["timestamp_to"], 1734200000);
  EXPECT_EQ(mem["measurements"], 2);
  EXPECT_EQ(mem["mean"], 3);
  EXPECT_EQ(mem["min"], 2);
  EXPECT_EQ(mem["max"], 4);
  EXPECT_EQ(mem["total"], 6);
  EXPECT_EQ(mem["variance"], 2);
  auto exec = Row(rows, "/Rampart.slice/Rampart-web.slice/", "ExecutionTime");
  EXPECT_EQ(exec["timestamp_from"], 1734190123);
  EXPECT_EQ(exec["mean"], 2e9);  // unscaled nanoseconds
  EXPECT_TRUE(logs.HasPrefix("failed to parse float x: "));
  // Field order and number forms of one row.
  const std::string payload = sender.Calls()[0].payload;
  // Checked on the raw text because parsing into nlohmann::json sorts the keys and would hide the
  // field order.
  EXPECT_NE(payload.find(R"({"slice":"Rampart.slice","metric":"MemoryUsage","timestamp_from":100,"timestamp_to":1734200000,"measurements":2,"mean":3,"variance":2,"min":2,"max":4,"total":6,"percentile25":2,"percentile50":2,"percentile75":3,"percentile90":3,"percentile95":3})"),
            std::string::npos)
      << payload;
}

// As doubles, 0.1 + 0.2 prints as 0.30000000000000004. The row fields are floats, and their
// shortest text is 0.3.
TEST_F(ReportingTest, FloatsAreShortest32BitTexts) {
  Csv("g", "CpuTotalMax", "report.1.csv", "0.1,0.2,1e+09\n");
  r.DoReporting();
  r.Wait();
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].payload.find(R"("mean":0.15,"variance":0.005,"min":0.1,"max":0.2,"total":0.3,)"),
            std::string::npos)
      << calls[0].payload;
}

TEST_F(ReportingTest, BadNamesAndUnreadableEntriesAreSkipped) {
  Csv("good", "m", "report.1.csv", "1,2,10\n");
  WriteFile(root + "/bad%zz/m/report.1.csv", "1,10\n");
  WriteFile(root + "/file-at-top", "1,10\n");
  WriteFile(root + "/good/file-in-group", "1,10\n");
  fs::create_directories(root + "/good/m/subdir");
  // The unreadable start doesn't discard the file: its sample 3 still counts, giving three
  // measurements, while the earliest start stays 10 from the other file.
  Csv("good", "m", "report.2.csv", "3,notatime\n");
  LogCapture logs;
  r.DoReporting();
  r.Wait();
  auto rows = SentRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["measurements"], 3);
  EXPECT_EQ(rows[0]["timestamp_from"], 10);
  EXPECT_TRUE(logs.HasPrefix("failed to parse slice name bad%zz: ")) << logs.Dump();
  EXPECT_TRUE(logs.HasPrefix("failed to read timestamp notatime: ")) << logs.Dump();
}

TEST_F(ReportingTest, RootIsDeletedWhateverHappensToTheSending) {
  struct Case {
    const char* name;
    std::string csv;
    // An infinite sample passes the extraction but fails in the JSON step, so the sender is never
    // called. That is why the "not finite" case expects 0 sends and still a deleted root.
    Error sendErr;
    size_t sends;
    const char* log;
  } cases[] = {
      {"send fails", "1,10\n", Error::New("gateway down"), 1, "failed to send cgroup stats: gateway down"},
      {"not finite", "+Inf,10\n", Error(), 0, "failed to send cgroup stats: json: unsupported value: +Inf"},
      {"no rows", "", Error(), 0, "no stats collected. Skip reporting"},
  };
  for (const auto& c : cases) {
    // A new sender and context per case keep the call counts separate; s is declared first because
    // rc refers to it until its destructor has run.
    RecordingSender s;
    s.FailWith(c.sendErr);
    reportingContext rc{root, s, clock};
    Csv("g", "m", "report.1.csv", c.csv);
    LogCapture logs;
    rc.DoReporting();
    rc.Wait();
    EXPECT_FALSE(fs::exists(root)) << c.name;
    EXPECT_EQ(s.Calls().size(), c.sends) << c.name;
    EXPECT_TRUE(logs.HasPrefix(c.log)) << c.name << "\n" << logs.Dump();
  }
  LogCapture logs;
  r.DoReporting();  // no root at all
  EXPECT_TRUE(logs.HasPrefix("failed to read directory " + root + ": ")) << logs.Dump();
  EXPECT_TRUE(sender.Calls().empty());
}

}  // namespace
}  // namespace evr::cgroups_collector
