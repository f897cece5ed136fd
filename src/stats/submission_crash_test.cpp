// A daemon process killed (SIGKILL) at each step of a submission: while a
// rule's tables change, once the list is committed but before it is
// written, in the middle of the append to the spool, once it is written but
// before it leaves the journal, and after that. The next process takes the
// count store over and delivers; every count reaches the spool, or the
// JetStream stream of a real nats-server, exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <map>
#include <thread>

#include "api/client.h"
#include "fgw/fqueue.h"
#include "fgw/test_util.h"
#include "fgw/writer.h"
#include "fleet/jetstream.h"
#include "fleet/reader.h"
#include "fleet/settings.h"
#include "fleet/test_util.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"
#include "stats/collector.h"
#include "stats/stats_testutil.h"

namespace evr::stats {
namespace {

using namespace testutil;
using nlohmann::json;
using namespace std::chrono_literals;

const config::Rules kRules = {{"ssh-scan", {11, 3, "SSH scan"}}, {"reqwarden_black", {14, 1, "Blacklisted"}}};

// Where the process is to die: a step of the submission, or "append" (in
// the middle of the spool write).
std::string g_kill_at;
int g_kill_after = 1;  // the how-manieth time the step comes

void killAt(std::string_view step) {
  if (step == g_kill_at && --g_kill_after == 0) ::raise(SIGKILL);
}

// The real file system, but a record append (it begins with the record
// marker) writes half its bytes and the process dies.
class tornFile : public fgw::testing::WrappedFile {
 public:
  using WrappedFile::WrappedFile;
  Result<size_t> Write(const void* data, size_t n) override {
    if (g_kill_at == "append" && n > 6 && static_cast<const uint8_t*>(data)[0] == 0x7e) {
      (void)inner().Write(data, n / 2);
      ::raise(SIGKILL);
    }
    return inner().Write(data, n);
  }
  Result<size_t> WriteGather(const void* a, size_t na, const void* b, size_t nb) override {
    std::string joined(static_cast<const char*>(a), na);
    joined.append(static_cast<const char*>(b), nb);
    return Write(joined.data(), joined.size());
  }
};

class tornFs : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override {
    auto f = OsFs().OpenFile(path, flags, mode);
    if (!f.ok()) return f.error();
    return std::unique_ptr<File>(new tornFile(std::move(*f)));
  }
  Result<std::unique_ptr<File>> Open(const std::string& path) override { return OsFs().Open(path); }
  Error Rename(const std::string& from, const std::string& to) override { return OsFs().Rename(from, to); }
  Error Remove(const std::string& path) override { return OsFs().Remove(path); }
  Result<FileInfo> Stat(const std::string& path) override { return OsFs().Stat(path); }
  Error MkdirAll(const std::string& path, mode_t mode) override { return OsFs().MkdirAll(path, mode); }
};

using Sums = std::map<std::string, uint64_t>;

void addUp(Sums& sums, const json& list) {
  for (const auto& inc : list) {
    sums[fmt::format("{} {}", inc["rule_id"].get<int64_t>(), inc["attackers_ip"].get<std::string>())] +=
        inc["stats"]["times"].get<uint64_t>();
  }
}

class SubmissionCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetS(std::make_shared<logger::Logger>(std::make_shared<logger::LineRecorder>(), logger::LoggerOptions{}));
    spool_ = dir_.path() + "/gw.dir";
    std::filesystem::create_directories(spool_);
    ::setenv("FGW_FS_BASE_DIR", spool_.c_str(), 1);
    ::setenv("FGW_SENTRY_DSN", "", 1);
  }

  // What a process was given: i % 3 + 1 packets from each of n sources
  // 10.7.0.<base + i>, and one blocked request per source.
  void Given(int n, int base) {
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k <= i % 3; ++k) ++fed_[fmt::format("11 10.7.0.{}", base + i)];
      ++fed_["14 198.51.100.9"];
    }
  }

  // One process of the daemon: takes the store over, counts what it is
  // given, submits once (or, with final, as at a stop) and ends.
  void Process(api::Client& client, int sources, int base, bool final) {
    auto c = NewStatsCollector(kRules);
    CountStore::OpenReport r;
    c->AttachStore(CountStore::Open(dir_.path() + "/counts", c->Layouts(), r));
    ASSERT_EQ(r.not_kept, "");
    ASSERT_EQ(r.lost, "");
    c->Start();
    std::vector<nflog::Packet> batch;
    for (int i = 0; i < sources; ++i)
      for (int k = 0; k <= i % 3; ++k) batch.push_back(pkt(fmt::format("10.7.0.{}", base + i).c_str(), 6, 22, 2));
    auto sink = c->Packets["ssh-scan"];
    sink->Begin();
    for (const auto& p : batch) sink->Count(p);
    sink->End();
    for (int i = 0; i < sources; ++i) ASSERT_TRUE(c->Requests["black"]->Push(req("198.51.100.9", at(kT0))));
    (void)c->Stats["reqwarden_black"]->Drain();
    Given(sources, base);
    if (final) {
      submitFinalIncidents(*c, client);
    } else {
      submitIncidents(*c, client);
    }
    c->Close();
  }

  // What the spool holds, summed; every record must be whole.
  Sums Spooled() {
    Sums sums;
    for (const auto& name : fgw::testing::ListDir(spool_)) {
      auto q = fgw::ParseFQueueName(spool_, name);
      EXPECT_TRUE(q.ok()) << name;
      if (!q.ok()) continue;
      auto r = q->OpenRead(OsFs());
      EXPECT_TRUE(r.ok()) << r.error().Message();
      if (!r.ok()) continue;
      std::string data;
      for (;;) {
        auto more = fgw::ReadRecord(*r->file, data);
        EXPECT_TRUE(more.ok()) << name << ": " << more.error().Message();
        if (!more.ok() || !*more) break;
        addUp(sums, json::parse(data));
      }
    }
    return sums;
  }

  fgw::testing::TempDir dir_;
  std::string spool_;
  Sums fed_;
};

const char* const kSteps[] = {"rule changed", "taken", "append", "sent", "delivered"};

TEST_F(SubmissionCrash, EveryCountReachesTheSpoolOnce) {
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(dir_.path() + "/counts");
    std::filesystem::remove_all(spool_);
    std::filesystem::create_directories(spool_);
    fed_.clear();
    // The first process: one list delivered, then it dies in the second
    // submission, at the second rule for "rule changed".
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_kill_at = step;
      g_kill_after = std::string_view(step) == "rule changed" ? 4 : (std::string_view(step) == "append" ? 1 : 2);
      submitStepHook = &killAt;
      tornFs fs;
      auto w = fgw::NewFsWriter("castellan-eventrelay", {}, {}, std::string_view(step) == "append" ? static_cast<FileSystem&>(fs) : OsFs());
      if (!w.ok()) ::_exit(2);
      api::fgwWriter client(std::move(*w));
      if (client.Start()) ::_exit(2);
      if (std::string_view(step) != "append") Process(client, 6, 0, false);
      Process(client, 9, 100, false);
      ::_exit(3);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // What the dead process was given (the parent repeats the bookkeeping).
    if (std::string_view(step) != "append") Given(6, 0);
    Given(9, 100);
    // The next process counts more and stops.
    submitStepHook = nullptr;
    auto w = api::newFgwWriter(spool_, "");
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Start());
    Process(**w, 4, 200, true);
    ASSERT_FALSE((*w)->Stop());
    EXPECT_EQ(Spooled(), fed_);
  }
}

// The NATS client library keeps threads of its own: every process that
// uses it is a child forked from this one, which never does.
TEST_F(SubmissionCrash, EveryCountReachesTheStreamOnce) {
  if (::access(fleet::testing::kServerBin, X_OK) != 0) GTEST_SKIP() << "nats-server is not installed";
  fleet::testing::NatsServer srv(dir_.path() + "/nats", "s1");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  fleet::Timing fast;
  fast.connect = 1s;
  fast.wait = 1s;
  fast.retry_min = 20ms;
  fast.retry_max = 100ms;
  fast.log_every = 1h;
  fast.stop_budget = 2s;
  const char* const steps[] = {"rule changed", "taken", "sent", "delivered"};
  for (size_t i = 0; i < std::size(steps); ++i) {
    const std::string step = steps[i];
    SCOPED_TRACE(step);
    std::filesystem::remove_all(dir_.path() + "/counts");
    fleet::Settings s;
    s.servers = {srv.URL()};
    s.outbox_dir = dir_.path() + "/outbox";
    s.host = fleet::HostToken("web-01");
    s.spread = Duration::zero();  // publish at once, not at the host's moment of the minute
    s.stream = fmt::format("CRASH{}", i);
    s.subject_prefix = fmt::format("crash{}", i);
    std::filesystem::remove_all(s.outbox_dir);
    fed_.clear();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_kill_at = step;
      g_kill_after = step == "rule changed" ? 4 : 2;
      submitStepHook = &killAt;
      fleet::JetStreamClient client(s, "1.0", fast);
      if (client.Start()) ::_exit(2);
      Process(client, 6, 0, false);
      Process(client, 9, 100, false);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The next process: counts more, stops once its outbox is empty, and
    // writes down what the stream holds.
    const std::string result = dir_.path() + "/stream.json";
    std::filesystem::remove(result);
    const pid_t next = ::fork();
    ASSERT_GE(next, 0);
    if (next == 0) {
      {
        fleet::JetStreamClient client(s, "1.0", fast);
        if (client.Start()) ::_exit(2);
        Process(client, 4, 200, true);
        // Every payload acknowledged: no payload file is left (the lock
        // file stays).
        const auto payloads = [&] {
          size_t n = 0;
          for (const auto& e : std::filesystem::directory_iterator(s.outbox_dir))
            n += e.path().extension() == fleet::kOutboxSuffix;
          return n;
        };
        if (!fleet::testing::WaitFor([&] { return payloads() == 0; }, 20s)) ::_exit(4);
        if (client.Stop()) ::_exit(5);
      }
      fleet::ReadOptions o;
      o.servers = {srv.URL()};
      o.stream = s.stream;
      auto got = fleet::ReadStream(o);
      if (!got.ok()) ::_exit(6);
      Sums sums;
      for (const auto& m : *got) addUp(sums, json::parse(m.body)["payload"]);
      fgw::testing::WriteFileBytes(result, json(sums).dump());
      ::_exit(0);
    }
    ASSERT_EQ(::waitpid(next, &status, 0), next);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << srv.Log();
    fed_.clear();
    Given(6, 0);
    Given(9, 100);
    Given(4, 200);
    EXPECT_EQ(json::parse(fgw::testing::ReadFileBytes(result)).get<Sums>(), fed_);
  }
}

}  // namespace
}  // namespace evr::stats
