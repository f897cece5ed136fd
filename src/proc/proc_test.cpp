/*
 * Runs the /proc readers and the snapshot built on them against real files in a temp directory.
 * The fixture writes those files and swaps the shared logger for a recorder. One test calls the
 * readers directly and compares values and exact error messages. The other runs submitStats over a
 * table of cases, each laying its changes over the same base files, and compares the JSON handed
 * to a fake sender and the recorded log lines, in order.
 */
#include "proc/server.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "logger/line_recorder.h"
#include "logger/logger.h"

namespace evr::proc {
namespace {

using Recorder = logger::LineRecorder;

// Records the call before returning fail, so a test can look at the payload of a send that failed.
// The payload is copied because submitStats passes a view of a temporary string.
struct FakeSender : api::Sender {
  Error Send(const api::Method& method, std::string_view payload) override {
    sent.emplace_back(method, std::string(payload));
    return fail;
  }
  std::vector<std::pair<std::string, std::string>> sent;
  // A default Error means success.
  Error fail;
};

// Covers the awkward spellings: keys with parentheses or underscores, and a HugePages_Total line
// that has no unit and must not count as a wrong one.
const char kMemInfo[] =
    "MemTotal:       16303428 kB\n"
    "MemFree:         1234567 kB\n"
    "MemAvailable:    9876543 kB\n"
    "Buffers:          345678 kB\n"
    "Cached:          4567890 kB\n"
    "Active(anon):      11111 kB\n"
    "Shmem:            123456 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        2000000 kB\n"
    "HugePages_Total:       4\n"
    "Committed_AS:    7777777 kB\n";

std::string Lines(int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// One tracked connection: the numbers that matter are 2 (IPv4) and 6 (TCP); 431999 is the timeout.
const std::string kTCP4 = "ipv4 2 tcp 6 431999 ESTABLISHED src=1.1.1.1\n";
// The heading of a socket table. It must not be counted: this line plus 300 entries has to give
// 300.
const std::string kTCPHeader = "  sl  local_address rem_address   st\n";

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a mutable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "procXXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/proc/net");
    rec_ = std::make_shared<Recorder>();
    // The code under test logs through logger::S(), so the recorder has to be installed there to
    // see its lines.
    logger::SetS(std::make_shared<logger::Logger>(rec_, logger::LoggerOptions{}));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Writes content to the file rel below root_, replacing what was there; nullopt removes the file
  // instead, and removing one that is already gone is no error.
  void Put(const std::string& rel, const std::optional<std::string>& content) {
    if (content) {
      // The stream is a temporary that closes at the end of the statement, so the content is on
      // disk before a reader opens the file.
      std::ofstream(root_ + rel) << *content;
    } else {
      std::filesystem::remove(root_ + rel);
    }
  }
  std::string root_;
  std::shared_ptr<Recorder> rec_;
};

TEST_F(ProcTest, ReadersParseTheKernelFiles) {
  Put("/proc/loadavg", "0.00 0.01 0.05 1/234 5678\n");
  auto l = ReadLoadAvg(root_);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->Last5Min, 0.01);
  EXPECT_EQ(l->Last15Min, 0.05);
  EXPECT_EQ(l->ProcessRunning, 1u);
  EXPECT_EQ(l->ProcessTotal, 234u);
  EXPECT_EQ(l->LastPID, 5678u);

  // kMemInfo already holds MemFree 1234567; the appended line gives the key a second time.
  Put("/proc/meminfo", std::string(kMemInfo) + "MemFree: 42 kB\n");
  auto m = ReadMemInfo(root_);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->MemTotal, 16303428u);
  EXPECT_EQ(m->MemFree, 42u) << "a later line with the same key wins";
  EXPECT_EQ(m->ActiveAnon, 11111u);
  EXPECT_EQ(m->HugePagesTotal, 4u);
  EXPECT_EQ(m->CommittedAs, 7777777u);
  EXPECT_EQ(m->DirectMap1G, 0u);

  // Each want is the whole message. The second row has blanks around its content and none in the
  // message, so the load line is expected trimmed, while the unit error quotes its file unchanged,
  // newlines included.
  struct Case {
    std::string file, content, want;
  } bad[] = {
      {"/proc/loadavg", "0.1 0.2 0.3 1/2", "incorrect number of fields: 0.1 0.2 0.3 1/2"},
      {"/proc/loadavg", " 0.1 0.2 0.3 12 99 \n", "incorrect process format: 0.1 0.2 0.3 12 99"},
      {"/proc/loadavg", "0.1 0.2 0.3 1/2/3 99", "incorrect process format: 0.1 0.2 0.3 1/2/3 99"},
      {"/proc/loadavg", "0.1 0.2 zz 1/2 99", "parsing \"zz\": invalid syntax"},
      {"/proc/loadavg", "0.1 0.2 0.3 1/-2 99", "parsing \"-2\": invalid syntax"},
      {"/proc/meminfo", "MemTotal: 12x kB\n", "parsing \"12x\": invalid syntax"},
      {"/proc/meminfo", "MemTotal: 1 kB\nCached: 2 MB\n",
       "incorrect value unit: MB, file contents: MemTotal: 1 kB\nCached: 2 MB\n"},
  };
  for (const Case& c : bad) {
    Put(c.file, c.content);
    Error e = c.file == "/proc/loadavg" ? ReadLoadAvg(root_).error() : ReadMemInfo(root_).error();
    EXPECT_EQ(e.Message(), c.want);
  }
  // Relies on the MB row being last in the table: its file is still in place and is read again
  // here for the typed detail.
  Error unit_err = ReadMemInfo(root_).error();
  const IncorrectUnitError* unit = unit_err.As<IncorrectUnitError>();
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->Unit, "MB");
  EXPECT_EQ(unit->Data, "MemTotal: 1 kB\nCached: 2 MB\n");
}

TEST_F(ProcTest, SnapshotFromTheHost) {
  FakeClock clock(SysTime(std::chrono::seconds(1700000123)));
  using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Conntrack gives 120 + 1 = 121 TCP and 4 + 1 = 5 UDP connections for IPv4, 3 and 5 for IPv6;
  // the icmp line counts nowhere. The socket tables give 300 and 2. The larger TCP figure wins per
  // family, so the snapshot shows 300 and 3.
  const Files base = {
      {"/proc/loadavg", "0.00 0.01 0.05 1/234 5678\n"},
      {"/proc/meminfo", kMemInfo},
      {"/proc/net/nf_conntrack", Lines(120, kTCP4) + Lines(3, "ipv6 10 tcp 6 10 ESTABLISHED\n") +
                                     Lines(4, "ipv4 2 udp 17 30 src=1.1.1.1\n") +
                                     Lines(5, "ipv6 10 udp 17 30 src=::1\n") +
                                     "ipv4 2 icmp 1 29 src=1.1.1.1\n" +
                                     "ipv4 2 unknown 17 6 src=1.1.1.1\n" +  // timeout 6 does not make it TCP
                                     "ipv4 2 tcp 6 17 ESTABLISHED\n"},       // nor 17 UDP
      {"/proc/net/tcp", kTCPHeader + Lines(300, "   0: 0100007F:0019 00000000:0000 0A\n")},
      {"/proc/net/tcp6", kTCPHeader + Lines(2, "   0: x\n")},
  };
  // Compared as text, so key order and number format matter too.
  const std::string base_json =
      R"({"timestamp":1700000123,"load_avg_15min":0.05,"connections_tcp_ipv4":300,"connections_tcp_ipv6":3,)"
      R"("connections_udp_ipv4":5,"connections_udp_ipv6":5,"memory_total_kb":16303428,"memory_free_kb":1234567,)"
      R"("memory_buffered_kb":345678,"memory_cached_kb":4567890,"memory_shared_kb":123456,)"
      R"("memory_swap_total_kb":2097148,"memory_swap_free_kb":2000000})";
  // Swaps the first occurrence of from. A text that isn't found fails the test, so an expectation
  // can't silently stay unchanged.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return s.replace(p, from.size(), to);
  };

  // Changes are laid over base, and want_errors are the log lines expected between the opening and
  // closing INFO lines. Without usable conntrack data the UDP counts drop to 0 and TCP falls back
  // to the tables, 300 and 2; in the non-numeric case one bad line discards the 400 good ones
  // before it. With a wrong memory unit all seven figures are -1, even the MemTotal that was read
  // in kB.
  struct Case {
    std::string name;
    Files changes;
    std::string want_json;
    std::vector<std::string> want_errors;
    Error send_error = {};
  } cases[] = {
      {"base", {}, base_json, {}},
      {"four load fields",
       {{"/proc/loadavg", "0.00 0.01 0.05 1/234\n"}},
       replace(base_json, "\"load_avg_15min\":0.05", "\"load_avg_15min\":0"),
       {"ERROR failed to read average load: incorrect number of fields: 0.00 0.01 0.05 1/234"}},
      {"no slash",
       {{"/proc/loadavg", "0.00 0.01 0.05 1 234\n"}},
       replace(base_json, "\"load_avg_15min\":0.05", "\"load_avg_15min\":0"),
       {"ERROR failed to read average load: incorrect process format: 0.00 0.01 0.05 1 234"}},
      {"float32 shortest form",
       {{"/proc/loadavg", "0.1 0.2 1.3 1/2 3\n"}},
       replace(base_json, "\"load_avg_15min\":0.05", "\"load_avg_15min\":1.3"),
       {}},
      {"MB unit",
       {{"/proc/meminfo", "MemTotal: 5 kB\nMemFree: 3 MB\n"}},
       R"({"timestamp":1700000123,"load_avg_15min":0.05,"connections_tcp_ipv4":300,"connections_tcp_ipv6":3,)"
       R"("connections_udp_ipv4":5,"connections_udp_ipv6":5,"memory_total_kb":-1,"memory_free_kb":-1,)"
       R"("memory_buffered_kb":-1,"memory_cached_kb":-1,"memory_shared_kb":-1,)"
       R"("memory_swap_total_kb":-1,"memory_swap_free_kb":-1})",
       {"ERROR failed to read memory info: incorrect value unit: MB, file contents: MemTotal: 5 kB\nMemFree: 3 MB\n"}},
      {"no meminfo",
       {{"/proc/meminfo", std::nullopt}},
       R"({"timestamp":1700000123,"load_avg_15min":0.05,"connections_tcp_ipv4":300,"connections_tcp_ipv6":3,)"
       R"("connections_udp_ipv4":5,"connections_udp_ipv6":5,"memory_total_kb":0,"memory_free_kb":0,)"
       R"("memory_buffered_kb":0,"memory_cached_kb":0,"memory_shared_kb":0,)"
       R"("memory_swap_total_kb":0,"memory_swap_free_kb":0})",
       {"ERROR failed to read memory info: open " + root_ + "/proc/meminfo: No such file or directory"}},
      {"no Shmem",
       {{"/proc/meminfo", replace(kMemInfo, "Shmem:            123456 kB\n", "")}},
       replace(base_json, "\"memory_shared_kb\":123456", "\"memory_shared_kb\":0"),
       {}},
      {"no nf_conntrack",
       {{"/proc/net/nf_conntrack", std::nullopt}},
       replace(replace(replace(base_json, "\"connections_udp_ipv4\":5", "\"connections_udp_ipv4\":0"),
                       "\"connections_udp_ipv6\":5", "\"connections_udp_ipv6\":0"),
               "\"connections_tcp_ipv6\":3", "\"connections_tcp_ipv6\":2"),
       {}},
      {"500 tracked beat 300 lines",
       {{"/proc/net/nf_conntrack", Lines(500, kTCP4)}},
       replace(replace(replace(replace(base_json, "\"connections_tcp_ipv4\":300", "\"connections_tcp_ipv4\":500"),
                               "\"connections_udp_ipv4\":5", "\"connections_udp_ipv4\":0"),
                       "\"connections_udp_ipv6\":5", "\"connections_udp_ipv6\":0"),
               "\"connections_tcp_ipv6\":3", "\"connections_tcp_ipv6\":2"),
       {}},
      {"non-numeric protocol column",
       {{"/proc/net/nf_conntrack", Lines(400, kTCP4) + "ipv4 two tcp 6 1 ESTABLISHED\n"}},
       replace(replace(replace(base_json, "\"connections_udp_ipv4\":5", "\"connections_udp_ipv4\":0"),
                       "\"connections_udp_ipv6\":5", "\"connections_udp_ipv6\":0"),
               "\"connections_tcp_ipv6\":3", "\"connections_tcp_ipv6\":2"),
       {"ERROR failed to read nf_conntrack: parsing \"two\": invalid syntax"}},
      {"no tcp tables",
       {{"/proc/net/tcp", std::nullopt}, {"/proc/net/tcp6", std::nullopt}},
       replace(base_json, "\"connections_tcp_ipv4\":300", "\"connections_tcp_ipv4\":121"),  // 120 + the one with timeout 17
       {"ERROR failed to count tcp sockets: open " + root_ + "/proc/net/tcp: No such file or directory"}},
      {"send fails",
       {},
       base_json,
       {"ERROR error sending server stats: server error"},
       Error::New("server error")},
  };
  for (const Case& c : cases) {
    // Writing every base file first also brings back those an earlier case changed or removed.
    for (auto& [rel, content] : base) Put(rel, content);
    for (auto& [rel, content] : c.changes) Put(rel, content);
    rec_->Clear();
    FakeSender sender;
    sender.fail = c.send_error;
    submitStats(sender, root_, clock);
    // Holds for every case: neither a failed reader nor a failing send may suppress or repeat the
    // snapshot. It is an ASSERT because the next lines index the first entry.
    ASSERT_EQ(sender.sent.size(), 1u) << c.name;
    EXPECT_EQ(sender.sent[0].first, "SERVER_STATS");
    EXPECT_EQ(sender.sent[0].second, c.want_json) << c.name;
    std::vector<std::string> want = {"INFO submitting stats"};
    want.insert(want.end(), c.want_errors.begin(), c.want_errors.end());
    // submitStats returns early on a send error, so the closing line is expected only without one.
    if (!c.send_error) want.push_back("INFO stats submitted");
    EXPECT_EQ(rec_->Lines(), want) << c.name;
  }
}

}  // namespace
}  // namespace evr::proc
