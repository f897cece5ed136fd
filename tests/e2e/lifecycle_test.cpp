// Whole-program tests of the daemon's ways out and back in without a service
// manager: a reload hands every socket over through the exec, a stop or a
// reload does not wait on a correlation service that hangs, what the daemon
// was started with never reaches its children, a reload after the program
// file was replaced runs the installed one, and the reload request checks the
// file the running daemon loads. The real daemon runs in the test's own
// network namespace with kernel NFLOG through nftables.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/harness.h"
#include "e2e/system_harness.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;

const char kRules[] = R"(groups:
  ipv4: 7
  ipv6: 7
rules:
  flood:
    id: 13
    name: Flood
  reqwarden_black:
    id: 15
    name: Blocked web request
)";

const char kStarted[] = "\tINFO\tstarted\n";

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root (network namespaces, nftables, NFLOG)";
    std::string why = ns_.Setup();
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
    sb_.Rules(kRules);
    // A rule of its own with a counter beside its log: the kernel's count.
    std::string out;
    ASSERT_EQ(Sh("nft 'add rule inet evr_e2e in iifname \"evr0\" udp dport 6100 counter log prefix \"flood\" group " +
                     std::to_string(kGroup) + "'",
                 &out),
              0)
        << out;
  }
  // The daemon in this thread's network namespace, without a service
  // manager unless notify is given; waits for this run's "started".
  std::unique_ptr<Process> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                 const std::string& bin = EVENTRELAY_BIN) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    env["EVENTRELAY_ROOT"] = sb_.root();
    env.try_emplace("NOTIFY_SOCKET", "");
    env.try_emplace("EVENTRELAY_REQWARDEN_OWNER", "root");
    env.try_emplace("PPROF_ENABLE", "");
    const size_t before = Count(sb_.Log(), kStarted);
    auto p = std::make_unique<Process>(argv, env);
    EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), kStarted) > before; }, 20s)) << p->Stderr() << sb_.Log();
    return p;
  }
  std::string ReqSocket() const { return sb_.Path("/var/run/castellan-reqwarden-eventrelay.socket"); }
  // Spooled events per rule id.
  std::map<int64_t, long> Spooled() {
    std::string err;
    auto files = DecodeSpool(sb_.Path("/var/castellan/gw.dir"), &err);
    EXPECT_EQ(err, "");
    std::map<int64_t, long> got;
    for (const OJson& list : Records(files, "EVENTRELAY_LOG"))
      for (const OJson& i : list) got[i["rule_id"].get<int64_t>()] += i["stats"]["times"].get<long>();
    return got;
  }
  static long FloodCounter() {
    std::string out;
    if (Sh("nft list table inet evr_e2e", &out) != 0) return -1;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("counter packets (\\d+) bytes \\d+ log prefix \"flood\""))) return -1;
    return std::stol(m[1]);
  }

  NetNs ns_;
  Sandbox sb_;
};

// A SIGHUP reload without a service manager: packets logged and blocked
// requests sent all through it are counted once each, and no sender is
// refused: the sockets pass to the new image through the exec.
TEST_F(Lifecycle, AReloadWithoutAManagerLosesNothing) {
  auto d = Start({"-submit", "1h"});
  std::atomic<bool> sending{true};
  std::atomic<long> packets{0}, requests{0}, refused{0};
  std::thread load([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; sending.load(); ++i) {
      const std::string src = "10.203." + std::to_string(i % 200 / 100) + "." + std::to_string(i % 100 + 1);
      if (ns_.Inject(pkt::Make(src, IPPROTO_UDP, 6100))) packets++;
      if (i % 10 == 0) {
        if (SendDatagram(ReqSocket(), "evlog: 198.18.7." + std::to_string(i / 10 % 50) + "|black|2026-01-02T03:04:05Z"))
          requests++;
        else
          refused++;
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(500ms);
  d->Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), kStarted) == 2; }, 30s)) << sb_.Log();
  std::this_thread::sleep_for(500ms);
  sending = false;
  load.join();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(45s), 0) << d->Stderr() << sb_.Log();

  EXPECT_EQ(refused.load(), 0) << "blocked requests refused during the reload";
  const long logged = FloodCounter();
  ASSERT_GT(logged, 500);
  const auto spooled = Spooled();
  EXPECT_EQ(spooled.count(13) ? spooled.at(13) : 0, logged) << sb_.Log();
  EXPECT_EQ(spooled.count(15) ? spooled.at(15) : 0, requests.load()) << sb_.Log();
  const std::string log = sb_.Log();
  EXPECT_NE(log.find("took over the stored reqwarden socket"), std::string::npos) << log;
}

// Direct delivery to a service that accepts connections and never answers:
// a stop (and a reload) that comes during a submission does not wait out the
// transfer's 30-s time-out and its retry. The transfer ends at once, the
// final submission gets its own attempt, which reaches the service, and the
// process ends (or runs again) well inside the unit's 60-s stop timeout.
TEST_F(Lifecycle, AStopOrAReloadDoesNotWaitOnAHangingService) {
  // The budget stated in the manual page is about 30 s.
  constexpr auto kWithinStopTimeout = 45s;
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"stop", SIGTERM}, {"reload", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service: connections complete in the kernel's queue, and each is
    // taken and held without an answer.
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(peer, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> held;
    const auto accepted = [&] {
      for (int fd; (fd = ::accept4(peer, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held.push_back(fd);
      return held.size();
    };
    std::filesystem::remove_all(sb_.Path("/var/castellan/gw.dir"));
    const size_t starts = Count(sb_.Log(), kStarted);
    auto d = Start({"-submit", "1s"},
                   {{"EVR_CORRELATION_URL", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
    ASSERT_TRUE(SendDatagram(ReqSocket(), "evlog: 198.18.9.1|black|2026-01-02T03:04:05Z"));
    // A submission is under way: it has connected and waits for the answer.
    ASSERT_TRUE(Eventually([&] { return accepted() >= 1; }, 15s)) << sb_.Log();
    ASSERT_TRUE(SendDatagram(ReqSocket(), "evlog: 198.18.9.2|black|2026-01-02T03:04:05Z"));
    const size_t before = accepted();
    d->Signal(c.signal);
    if (c.signal == SIGTERM) {
      EXPECT_EQ(d->Wait(kWithinStopTimeout), 0) << sb_.Log();
    } else {
      EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), kStarted) == starts + 2; }, kWithinStopTimeout))
          << sb_.Log();
      d->Signal(SIGTERM);
      EXPECT_EQ(d->Wait(kWithinStopTimeout), 0) << sb_.Log();
    }
    EXPECT_GT(accepted(), before) << "the final submission did not reach the service\n" << sb_.Log();
    const std::string log = sb_.Log();
    EXPECT_NE(log.find("final submission to the correlation service: one attempt each, within 15s"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("transfer cut short: the daemon is stopping"), std::string::npos) << log;
    for (int fd : held) ::close(fd);
    ::close(peer);
    std::filesystem::create_directories(sb_.Path("/var/castellan/gw.dir"));
  }
}

// Descriptors the daemon was started with and does not use reach none of
// its children: passed for another process, beyond a malformed count, or
// just left open by whatever started it.
TEST_F(Lifecycle, DescriptorsItWasStartedWithAreCloseOnExec) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"another process's", {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}, {"LISTEN_FDNAMES", "nflog"}}},
      {"malformed count", {{"LISTEN_FDS", "two"}}},
      {"left open", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pipe the test leaves open for the daemon, not close-on-exec.
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);
    auto d = Start({"-submit", "1h"}, c.env);
    for (int fd : leak) {
      const std::string info = ReadFile("/proc/" + std::to_string(d->pid()) + "/fdinfo/" + std::to_string(fd));
      std::smatch m;
      if (info.empty()) continue;  // closed: as good
      ASSERT_TRUE(std::regex_search(info, m, std::regex("flags:\\s+([0-7]+)"))) << info;
      EXPECT_NE(std::stoul(m[1], nullptr, 8) & O_CLOEXEC, 0u) << "descriptor " << fd << " would reach a child";
    }
    ::close(leak[0]);
    ::close(leak[1]);
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(30s), 0) << sb_.Log();
  }
}

// A reload after the program file was replaced (a package upgrade renames
// the new file into place) runs the installed program, not the deleted one,
// and says so.
TEST_F(Lifecycle, AReloadAfterTheProgramWasReplacedRunsTheInstalledOne) {
  const std::string bin = sb_.Path("/usr/sbin/eventrelay");
  std::filesystem::create_directories(sb_.Path("/usr/sbin"));
  std::filesystem::copy_file(EVENTRELAY_BIN, bin);
  auto d = Start({"-submit", "1h"}, {}, bin);
  std::filesystem::copy_file(EVENTRELAY_BIN, bin + ".new");
  std::filesystem::rename(bin + ".new", bin);
  const std::string exe = "/proc/" + std::to_string(d->pid()) + "/exe";
  ASSERT_EQ(std::filesystem::read_symlink(exe).string(), bin + " (deleted)");
  d->Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), kStarted) == 2; }, 30s)) << sb_.Log();
  EXPECT_EQ(std::filesystem::read_symlink(exe).string(), bin);
  EXPECT_NE(sb_.Log().find("reloading: the program file was replaced: running the installed " + bin),
            std::string::npos)
      << sb_.Log();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(30s), 0) << sb_.Log();
}

// A reload keeps the program's name (what ps, pgrep -x and the service
// manager show), also when the image's file is gone and the reload has to
// execute the running image itself; its command line stays as it was.
TEST_F(Lifecycle, AReloadKeepsTheProgramsName) {
  const std::string bin = sb_.Path("/usr/sbin/eventrelay");
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "image's file removed" : "image's file in place");
    std::filesystem::create_directories(sb_.Path("/usr/sbin"));
    std::filesystem::copy_file(EVENTRELAY_BIN, bin, std::filesystem::copy_options::overwrite_existing);
    const size_t before = Count(sb_.Log(), kStarted);
    auto d = Start({"-submit", "1h"}, {}, bin);
    ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), kStarted) == before + 1; }, 30s)) << sb_.Log();
    const std::string proc = "/proc/" + std::to_string(d->pid());
    const std::string cmdline = ReadFile(proc + "/cmdline");
    EXPECT_EQ(ReadFile(proc + "/comm"), "eventrelay\n");
    if (removed) std::filesystem::remove(bin);
    d->Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), kStarted) == before + 2; }, 30s)) << sb_.Log();
    EXPECT_EQ(ReadFile(proc + "/comm"), "eventrelay\n");
    EXPECT_EQ(ReadFile(proc + "/cmdline"), cmdline);
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(30s), 0) << sb_.Log();
  }
}

// The reload request checks the rules file the running daemon loads (its
// -config, below its root), whatever its own arguments say, and signals the
// daemon only when that file is fine; a refusal by the daemon itself goes to
// the service manager's status text.
TEST_F(Lifecycle, TheReloadRequestChecksTheFileTheDaemonRuns) {
  const std::string custom = sb_.Path("/etc/castellan/custom.conf");
  WriteFile(custom, kRules);
  const std::string bad = std::string(kRules) + "  more:\n    id: x2\n";
  sb_.Rules(bad);  // the default file: not the daemon's
  NotifySocket notify(sb_.Path("/notify.sock"));
  auto d = Start({"-submit", "1h", "-config", "/etc/castellan/custom.conf"}, {{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_EQ(notify.Next(10s), "READY=1");
  const auto request = [&](std::string* err) {
    Process r({EVENTRELAY_BIN}, {{"EVENTRELAY_RELOAD_PID", std::to_string(d->pid())}, {"EVENTRELAY_ROOT", "/"}});
    const int rc = r.Wait(10s);
    *err = r.Stderr();
    return rc;
  };
  std::string err;
  EXPECT_EQ(request(&err), 0) << err;
  EXPECT_EQ(notify.Next(10s), "RELOADING=1");
  EXPECT_EQ(notify.Next(20s), "READY=1");
  ASSERT_TRUE(Eventually([&] { return Count(sb_.Log(), kStarted) == 2; }, 20s)) << sb_.Log();

  WriteFile(custom, bad);
  EXPECT_EQ(request(&err), 1);
  EXPECT_EQ(err, "reload refused: " + custom + ": line 12: cannot unmarshal !!str `x2` into int64\n");
  EXPECT_EQ(notify.Next(2s), "") << "the daemon was asked to reload a bad file";

  // The daemon's own refusal (SIGHUP sent directly) is in its status text.
  d->Signal(SIGHUP);
  EXPECT_EQ(notify.Next(10s), "RELOADING=1");
  EXPECT_EQ(notify.Next(10s), "READY=1");
  EXPECT_NE(std::find(notify.Statuses().begin(), notify.Statuses().end(),
                      "reload refused: " + custom + ": line 12: cannot unmarshal !!str `x2` into int64"),
            notify.Statuses().end());
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(30s), 0) << sb_.Log();
}

}  // namespace
}  // namespace evr::e2e
