// Whole-program tests of the daemon's start-up, readiness, shutdown and
// command line, with the real binary in a sandbox root and (for the rule
// tasks) a private network namespace of its own.
#include <httplib.h>
#include <grp.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;

const char kRules[] = R"(groups:
  ipv4: 7
  ipv6: 7
rules:
  ssh:
    id: 1
    severity: 2
    name: SSH scan
  reqwarden_black:
    id: 2
    name: Blocked web request
)";

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root (network namespaces, NFLOG)";
    notify_ = std::make_unique<NotifySocket>(sb_.Path("/notify.sock"));
  }
  // Starts the daemon in a private network namespace.
  std::unique_ptr<Process> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                 const std::string& bin = EVENTRELAY_BIN) {
    // The namespace's loopback is brought up, then the shell becomes the daemon.
    std::vector<std::string> argv = {"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                     bin};
    if (!passwd_.empty()) {
      // Also a mount namespace of its own, where passwd_ is the user database.
      argv = {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c",
              "mount --bind \"" + passwd_ + "\" /etc/passwd && ip link set lo up && exec \"$0\" \"$@\"", bin};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    env["EVENTRELAY_ROOT"] = sb_.root();
    env["NOTIFY_SOCKET"] = notify_->path();
    env.try_emplace("EVENTRELAY_REQWARDEN_OWNER", "root");  // the tests run as root: the socket stays ours
    env.try_emplace("PPROF_ENABLE", "");
    return std::make_unique<Process>(argv, env);
  }
  // The port the profiling endpoint logged it listens on, waiting up to 10 s;
  // "" when it never did.
  std::string PprofPort() {
    std::string port;
    (void)Eventually(
        [&] {
          const std::string log = sb_.Log();
          std::smatch m;
          if (!std::regex_search(log, m, std::regex(R"re(Pprof HTTP server\t\{"address": "127\.0\.0\.1:(\d+)"\})re")))
            return false;
          port = m[1].str();
          return true;
        },
        std::chrono::seconds(10));
    return port;
  }
  Sandbox sb_;
  std::unique_ptr<NotifySocket> notify_;
  std::string passwd_;  // when set, the user database the daemon sees
};

// Where the log line of level with exactly message begins (outside debug
// mode "<time>\t<LEVEL>\t<message>", in it with the caller before the
// message), or npos.
size_t FindLine(const std::string& log, const std::string& level, const std::string& message) {
  for (size_t at = log.find("\t" + level + "\t"); at != std::string::npos; at = log.find("\t" + level + "\t", at + 1)) {
    size_t text = at + level.size() + 2;
    size_t end = log.find('\n', text);
    std::string rest = log.substr(text, end == std::string::npos ? std::string::npos : end - text);
    size_t tab = rest.find('\t');
    if (rest == message || (tab != std::string::npos && rest.substr(tab + 1) == message)) return at;
  }
  return std::string::npos;
}

// The path of a file process pid has open that begins with prefix; empty if
// there is none.
std::string OpenFileWithPrefix(pid_t pid, const std::string& prefix) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(prefix, 0) == 0) return target;
  }
  return "";
}

TEST(CommandLine, VersionHelpAndBadOptions) {
  {
    Process p({EVENTRELAY_BIN, "-version"}, {});
    ASSERT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(p.Stdout(), "evr-3.6.9-3\n");
    EXPECT_EQ(p.Stderr(), "");
  }
  {
    Process p({EVENTRELAY_BIN, "--submit=30s", "-version"}, {});
    ASSERT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(p.Stdout(), "evr-3.6.9-3\n");
  }
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-h"}, "Arguments error: flag: help requested\n"},
      {{"-version", "-bogus"}, "Arguments error: flag provided but not defined: -bogus\n"},
      {{"-submit", "soon"}, "Arguments error: invalid value \"soon\" for flag -submit: parse error\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {EVENTRELAY_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {});
    ASSERT_EQ(p.Wait(10s), 1) << c.args[0];
    std::string err = p.Stderr();
    EXPECT_NE(err.find("Usage of eventrelay:"), std::string::npos) << err;
    EXPECT_NE(err.find("-no-daemon"), std::string::npos);
    ASSERT_GE(err.size(), std::strlen(c.line));
    EXPECT_EQ(err.substr(err.size() - std::strlen(c.line)), c.line);
    EXPECT_EQ(p.Stdout(), "");
  }
}

// Run in debug mode: the gateway writer then logs its end ("total written:
// N") when the client's stop flushes it, which places that stop in the log.
TEST_F(Daemon, ReadyThenStoppingOnSigterm) {
  sb_.Rules(kRules);
  auto p = Start({"-submit", "1s"}, {{"DEBUG", "true"}});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  // The blocked-request socket exists once ready is reported.
  EXPECT_TRUE(std::filesystem::exists(sb_.Path("/var/run/castellan-reqwarden-eventrelay.socket")));
  p->Signal(SIGTERM);
  p->Signal(SIGTERM);  // a second one during shutdown changes nothing
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  EXPECT_EQ(notify_->Next(200ms), "");
  std::string log = sb_.Log();
  EXPECT_NE(FindLine(log, "INFO", "received signal terminated"), std::string::npos) << log;
  EXPECT_NE(FindLine(log, "INFO", "listening reqwarden stopped"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(sb_.Path("/var/run/castellan-reqwarden-eventrelay.socket")));
  // Shutdown order: the client is stopped after "exited".
  const size_t exited = FindLine(log, "INFO", "exited");
  const size_t client_stopped = log.find("\ttotal written: ");
  ASSERT_NE(exited, std::string::npos) << log;
  ASSERT_NE(client_stopped, std::string::npos) << log;
  EXPECT_LT(exited, client_stopped) << log.substr(log.rfind('\n', std::min(exited, client_stopped)) + 1, 400);
  // The "started" line: local time with milliseconds and zone, tab, level,
  // tab, (in debug mode the caller and a tab,) message.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"((^|\n)(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d{4}|Z))\tINFO\t([^\t\n]+\t)?started\n)")))
      << log;
}

// Sends one datagram to path as the given user and group (from a child
// process); 0 or the errno of the failure.
int SendAs(uid_t uid, gid_t gid, const std::string& path, const std::string& text) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    const ssize_t n = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : errno);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The blocked-request socket is handed to the filter's user also when the
// owner variable is set but empty (or blank), so that user's datagrams reach
// the daemon. An owner the daemon cannot hand it to keeps readiness back and
// is said at error level.
TEST_F(Daemon, RequestSocketGoesToTheFiltersUser) {
  constexpr uid_t kUid = 4242;
  constexpr gid_t kGid = 4343;
  sb_.Rules(kRules);
  passwd_ = sb_.Path("/passwd");
  // The host's user database with the filter's user as this test has it,
  // in place of any entry the host already has for that name.
  std::string users;
  std::istringstream host(ReadFile("/etc/passwd"));
  for (std::string line; std::getline(host, line);) {
    if (line.rfind("castellan-reqwarden:", 0) != 0) users += line + "\n";
  }
  WriteFile(passwd_, users + "castellan-reqwarden:x:4242:4343::/nonexistent:/usr/sbin/nologin\n");
  ASSERT_EQ(::chmod(sb_.root().c_str(), 0755), 0);  // the filter's user reaches the socket's directory
  const std::string sock = sb_.Path("/var/run/castellan-reqwarden-eventrelay.socket");
  const struct {
    const char* owner;
    bool ready;
  } cases[] = {{"", true}, {" \t", true}, {"evr-no-such-user", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("owner \"") + c.owner + "\"");
    std::filesystem::remove(sb_.Path("/var/log/castellan/castellan-eventrelay/log.rotate"));
    auto p = Start({"-submit", "1s"}, {{"EVENTRELAY_REQWARDEN_OWNER", c.owner}});
    if (c.ready) {
      ASSERT_EQ(notify_->Next(20s), "READY=1") << p->Stderr() << sb_.Log();
      struct stat st {};
      ASSERT_EQ(::stat(sock.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUid);
      EXPECT_EQ(st.st_gid, kGid);
      // A datagram of the filter's user is taken (this one is malformed, so
      // the daemon says it read it).
      EXPECT_EQ(SendAs(kUid, kGid, sock, "evlog: a|b"), 0);
      EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), "\tERROR\tnot enough values: [a b]\n") == 1; }, 10s))
          << sb_.Log();
    } else {
      EXPECT_EQ(notify_->Next(3s), "") << "ready without the socket";
      EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), "\tERROR\tuser: unknown user evr-no-such-user\n") == 1; }, 10s))
          << sb_.Log();
      // What the readiness waits for is said where the operator looks: the
      // unit's status text and its journal (standard error).
      const std::string waiting = "waiting for the blocked-request socket: user: unknown user evr-no-such-user";
      EXPECT_NE(std::find(notify_->Statuses().begin(), notify_->Statuses().end(), waiting), notify_->Statuses().end());
      EXPECT_TRUE(Eventually([&] { return Count(p->Stderr(), "not ready yet, " + waiting) == 1; }, 10s))
          << p->Stderr();
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
    if (!c.ready) {
      EXPECT_EQ(notify_->Next(5s), "READY=1");  // the stop signal ends the wait for readiness
    }
    EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
    if (!c.ready) {
      ASSERT_FALSE(notify_->Statuses().empty());
      EXPECT_EQ(notify_->Statuses().back(), "") << "the status text is cleared once the wait is over";
    }
  }
}

// The HTTP stack (libcurl and the libraries it needs) is loaded on first
// use: a daemon that delivers through the gateway and has reported nothing
// starts without it.
TEST_F(Daemon, HttpStacksAreLoadedOnlyWhenUsed) {
  sb_.Rules(kRules);
  auto p = Start({"-submit", "1s"}, {{"EVR_SENTRY_DSN", ""}});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  std::string maps = ReadFile("/proc/" + std::to_string(p->pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << "libcurl mapped without any request made";
  EXPECT_EQ(maps.find("eventrelay-pprof"), std::string::npos) << "profiling module mapped without PPROF_ENABLE";
  EXPECT_EQ(maps.find("libssl"), std::string::npos) << "TLS library mapped with nothing to serve or send";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
}

TEST_F(Daemon, MissingRulesFileGetsReadyAndEndsWithNothingToRun) {
  // Without rules (and without accounting on this host) no task runs, so the
  // task group is empty and the daemon shuts down right after readiness.
  auto p = Start({"-submit", "1s"});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  std::string log = sb_.Log();
  EXPECT_NE(log.find("\tINFO\tloading config\n"), std::string::npos) << log;
  // The operator is told, once, that nothing is counted and which file was
  // looked for: in the log and on standard error (the unit's journal).
  const std::string path = sb_.Path("/etc/castellan/eventrelay.conf");
  const std::string said = "no rules loaded from " + path + ": open " + path +
                           ": No such file or directory: no packet or blocked request is counted\n";
  EXPECT_EQ(Count(log, "\tWARN\t" + said), 1u) << log;
  EXPECT_EQ(Count(p->Stderr(), "warning: " + said), 1u) << p->Stderr();
  EXPECT_NE(log.find("\tINFO\texited\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("checking if there are incidents"), std::string::npos);
  EXPECT_EQ(log.find("nflog listening"), std::string::npos);
}

TEST_F(Daemon, SigintAlsoStops) {
  sb_.Rules(kRules);
  auto p = Start({});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  EXPECT_NE(sb_.Log().find("received signal interrupt"), std::string::npos);
}

// Without the signal watcher nothing would take SIGTERM (it is blocked in
// every thread): the daemon refuses to start instead of running unstoppable.
TEST_F(Daemon, SignalWatcherFailureEndsStartUp) {
  sb_.Rules(kRules);
  auto p = Start({std::to_string(SYS_signalfd4), std::to_string(EMFILE), EVENTRELAY_BIN, "-submit", "1s"}, {},
                 FAIL_SYSCALL_BIN);
  int status = p->Wait(20s);
  if (status < 0) {
    p->Signal(SIGTERM);
    status = p->Wait(5s);
  }
  EXPECT_EQ(status, 1) << "-1: still running after SIGTERM\n" << p->Stderr();
  EXPECT_EQ(p->Stderr(), "failed to set up signal handling: signalfd: Too many open files\n");
  EXPECT_NE(sb_.Log().find("\tERROR\tfailed to set up signal handling: signalfd: Too many open files\n"),
            std::string::npos)
      << sb_.Log();
  EXPECT_EQ(notify_->Next(200ms), "") << "never ready";
}

// A fault in start-up after the tasks have started (the debug-mode DPANIC of
// a profiling address that can't be listened on), while the blocked-request
// task is still setting up its socket (held in bind by the slow_bind shim):
// the task finishes its set-up, raising its ready signal, while start-up is
// being left, and the shutdown still completes. Built with the sanitizer,
// this shows any use of start-up's state after it is gone.
TEST_F(Daemon, FaultAfterTasksStartedShutsDownCleanly) {
  sb_.Rules(kRules);
  std::string preload = std::string(ASAN_RUNTIME).empty() ? SLOW_BIND_LIB : ASAN_RUNTIME " " SLOW_BIND_LIB;
  auto p = Start({"LD_PRELOAD=" + preload, EVENTRELAY_BIN, "-submit", "1s"},
                 {{"DEBUG", "true"},
                  {"PPROF_ENABLE", "not-an-address"},
                  {"EVR_SLOW_BIND_SUFFIX", "castellan-reqwarden-eventrelay.socket"},
                  {"EVR_SLOW_BIND_MS", "2000"}},
                 "/usr/bin/env");
  EXPECT_EQ(p->Wait(60s), 1) << p->Stderr();
  EXPECT_EQ(p->Stderr().find("Sanitizer"), std::string::npos) << p->Stderr();
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  std::string log = sb_.Log();
  size_t dpanic = log.find("\tDPANIC\t");
  size_t reqwarden = FindLine(log, "INFO", "listening reqwarden started");
  size_t exited = FindLine(log, "INFO", "exited");
  size_t fault = FindLine(log, "ERROR", "Pprof server, failed to listen on TCP port");
  ASSERT_NE(dpanic, std::string::npos) << log;
  ASSERT_NE(reqwarden, std::string::npos) << log;
  EXPECT_LT(dpanic, reqwarden) << "the task ended its set-up after the fault\n" << log;
  EXPECT_NE(FindLine(log, "INFO", "listening reqwarden stopped"), std::string::npos) << log;
  ASSERT_NE(exited, std::string::npos) << log;
  ASSERT_NE(fault, std::string::npos) << log;
  EXPECT_LT(exited, fault);
}

// In debug mode the profiler's stop logs a DPANIC (a CPU profile still runs
// after its 5 seconds), which raises a fault in the middle of the shutdown:
// the other steps ("exited", the client's stop, STOPPING=1) still run, and
// the fault then ends the process with status 1.
TEST_F(Daemon, FaultDuringShutdownStillCompletesIt) {
  sb_.Rules(kRules);
  auto p = Start({"-submit", "1s"}, {{"DEBUG", "true"}, {"PPROF_ENABLE", "127.0.0.1:0"}});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  const std::string port = PprofPort();
  ASSERT_FALSE(port.empty()) << sb_.Log();
  const std::string cmd = "nsenter -t " + std::to_string(p->pid()) + " -n curl -s --max-time 60 -o /dev/null " +
                          "'http://127.0.0.1:" + port + "/debug/pprof/profile?seconds=30'";
  std::thread profile([cmd] { (void)std::system(cmd.c_str()); });
  // The profile is under way once the daemon holds its output file open.
  std::string profile_file;
  EXPECT_TRUE(Eventually(
      [&] { return !(profile_file = OpenFileWithPrefix(p->pid(), "/tmp/evr-cpuprofile-")).empty(); }, 20s))
      << "the profile request never started";
  p->Signal(SIGTERM);
  int status = p->Wait(40s);
  profile.join();
  // The fault ended the process in the middle of the profile: its output
  // file stays behind.
  if (!profile_file.empty()) std::filesystem::remove(profile_file);
  EXPECT_EQ(status, 1) << p->Stderr();
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  const std::string log = sb_.Log();
  size_t dpanic = log.find("\tPprof server, failed to shut down HTTP server\t{\"error\": ");
  size_t exited = FindLine(log, "INFO", "exited");
  size_t fault = FindLine(log, "ERROR", "Pprof server, failed to shut down HTTP server");
  ASSERT_NE(dpanic, std::string::npos) << log;
  ASSERT_NE(exited, std::string::npos) << log;
  ASSERT_NE(fault, std::string::npos) << log;
  EXPECT_LT(dpanic, exited);
  EXPECT_LT(exited, fault);
}

TEST_F(Daemon, UnequalGroupsEndWithStatusOne) {
  sb_.Rules("groups:\n  ipv4: 5\n  ipv6: 6\nrules:\n  ssh:\n    id: 1\n    name: x\n");
  auto p = Start({});
  EXPECT_EQ(p->Wait(30s), 1);
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  std::string log = sb_.Log();
  size_t exited = log.find("\tINFO\texited\n");
  size_t fault = log.find("\tERROR\tinvalid ipv4/ipv6 group values: {IPv4:5 IPv6:6}\n");
  ASSERT_NE(exited, std::string::npos) << log;
  ASSERT_NE(fault, std::string::npos) << log;
  EXPECT_LT(exited, fault);
}

TEST_F(Daemon, ZeroGroupsWithoutRulesRun) {
  // Groups are only checked when there are rules.
  sb_.Rules("groups:\n  ipv4: 0\n  ipv6: 0\n");
  auto p = Start({});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_EQ(sb_.Log().find("invalid ipv4/ipv6 group values"), std::string::npos);
  EXPECT_EQ(Count(sb_.Log(), "no rules loaded from " + sb_.Path("/etc/castellan/eventrelay.conf") +
                                 ": no rules in it: no packet or blocked request is counted\n"),
            1u)
      << sb_.Log();
}

TEST_F(Daemon, NoDaemonModeEndsByItself) {
  sb_.Rules(kRules);
  auto t0 = std::chrono::steady_clock::now();
  auto p = Start({"-no-daemon", "-report", "2s", "-grace", "1s"});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(notify_->Next(2s), "STOPPING=1");  // after the self-sent SIGTERM
  EXPECT_EQ(notify_->Next(2s), "STOPPING=1");  // at the recovery step
  std::string log = sb_.Log();
  EXPECT_NE(log.find("received signal terminated"), std::string::npos) << log;
  EXPECT_EQ(log.find("nflog listening"), std::string::npos);  // no rule tasks in this mode
}

TEST_F(Daemon, ProfilingEndpointServesTheCommandLine) {
  sb_.Rules(kRules);
  auto p = Start({"-submit", "5s"}, {{"PPROF_ENABLE", "127.0.0.1:0"}});
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  const std::string port = PprofPort();
  ASSERT_FALSE(port.empty()) << sb_.Log();
  // The endpoint lives in the daemon's own network namespace: ask from there.
  std::string out = sb_.Path("/cmdline.out");
  std::string cmd = "nsenter -t " + std::to_string(p->pid()) + " -n curl -s --max-time 10 http://127.0.0.1:" + port +
                    "/debug/pprof/cmdline -o " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string cmdline = ReadFile(out);
  EXPECT_NE(cmdline.find(std::string("eventrelay") + '\0' + "-submit" + '\0' + "5s"), std::string::npos) << cmdline;

  // The counters page names every rule of the rules file.
  std::string metrics_out = sb_.Path("/metrics.out");
  cmd = "nsenter -t " + std::to_string(p->pid()) + " -n curl -s --max-time 10 http://127.0.0.1:" + port +
        "/metrics -o " + metrics_out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string metrics = ReadFile(metrics_out);
  EXPECT_NE(metrics.find("eventrelay_rule_packets_total{rule=\"ssh\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("eventrelay_nflog_overruns_total 0\n"), std::string::npos) << metrics;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_NE(sb_.Log().find("Pprof HTTP server stopped"), std::string::npos);
}

TEST_F(Daemon, MissingProfilingModuleIsLoggedAndTheDaemonRuns) {
  // A copy of the program with no profiling module beside it.
  sb_.Rules(kRules);
  const std::string bin = sb_.Path("/alone/eventrelay");
  ASSERT_EQ(std::system(("mkdir -p " + sb_.Path("/alone") + " && cp " EVENTRELAY_BIN " " + bin).c_str()), 0);
  auto p = Start({"-submit", "5s"}, {{"PPROF_ENABLE", "127.0.0.1:0"}}, bin);
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  std::string log = sb_.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"re(\tDPANIC\tPprof server, failed to load the profiling module\t\{"error": "([^"]*)"\})re")))
      << log;
  EXPECT_NE(m[1].str().find("eventrelay-pprof.so"), std::string::npos) << m[1].str();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
}

// SIGHUP reloads in place: a rules file with a mistake is refused and the
// daemon goes on as it was; a good one is handed over to a new image of the
// program in the same process, which reports ready again. The manager sees
// RELOADING=1, then READY=1, never STOPPING=1 in between.
TEST_F(Daemon, SighupReloadsInPlaceOrRefusesABadFile) {
  sb_.Rules(kRules);
  auto p = Start({"-submit", "1s"});
  ASSERT_EQ(notify_->Next(20s), "READY=1");
  const std::string path = sb_.Path("/etc/castellan/eventrelay.conf");

  sb_.Rules("groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  ssh:\n    id: x1\n");
  p->Signal(SIGHUP);
  EXPECT_EQ(notify_->Next(10s), "RELOADING=1");
  EXPECT_EQ(notify_->Next(10s), "READY=1");
  std::string log = sb_.Log();
  EXPECT_NE(FindLine(log, "ERROR", "reload refused: " + path + ": line 6: cannot unmarshal !!str `x1` into int64"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "starting, version"), 1u);

  sb_.Rules(std::string(kRules) + "  ssh2:\n    id: 3\n    name: Second\n");
  p->Signal(SIGHUP);
  EXPECT_EQ(notify_->Next(10s), "RELOADING=1");
  EXPECT_EQ(notify_->Next(20s), "READY=1");
  // "started" is logged just after READY=1 goes out.
  EXPECT_TRUE(Eventually([&] { return Count(sb_.Log(), "\tINFO\tstarted\n") == 2; }, 10s)) << sb_.Log();
  log = sb_.Log();
  EXPECT_EQ(Count(log, "starting, version"), 2u) << log;
  EXPECT_LT(FindLine(log, "INFO", "reloading: handing over to a new process with the new rules"),
            log.rfind("starting, version"));
  // The same process: the signal reaches the new image.
  EXPECT_EQ(::kill(p->pid(), 0), 0);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_EQ(notify_->Next(5s), "STOPPING=1");
  EXPECT_EQ(Count(sb_.Log(), "\tINFO\texited\n"), 2u);
}

// The rules check runs the daemon's loader on the file -config names and
// says the first problem with its file and line, or that the file is fine
// (with a warning for each rule that cannot work as meant); it starts
// nothing (no log, no socket).
TEST_F(Daemon, RulesCheckNamesTheFileLineAndReason) {
  const std::string path = sb_.Path("/etc/castellan/eventrelay.conf");
  struct Case {
    const char* name;
    std::string yaml;  // empty: no file
    int status;
    std::string out;  // standard output (status 0) or error (status 1)
  };
  const std::vector<Case> cases = {
      {"good", kRules, 0, path + ": ok\n"},
      {"missing", "", 1, path + ": open " + path + ": No such file or directory\n"},
      {"bad value", "groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  ssh:\n    id: x1\n", 1,
       path + ": line 6: cannot unmarshal !!str `x1` into int64\n"},
      {"no rules", "groups:\n  ipv4: 7\n  ipv6: 7\n", 1, path + ": no rules: nothing would be counted\n"},
      {"groups", "# groups\ngroups:\n  ipv4: 5\n  ipv6: 6\nrules:\n  ssh:\n    id: 1\n", 1,
       path + ": line 3: invalid ipv4/ipv6 group values: {IPv4:5 IPv6:6}\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (!c.yaml.empty()) sb_.Rules(c.yaml);
    Process p({EVENTRELAY_BIN, "-submit", "5s"}, {{"EVENTRELAY_ROOT", sb_.root()}, {"EVENTRELAY_CHECK_RULES", "1"}});
    EXPECT_EQ(p.Wait(10s), c.status) << c.name << ": " << p.Stderr();
    EXPECT_EQ(c.status == 0 ? p.Stdout() : p.Stderr(), c.out) << c.name;
  }
  // A packet rule whose name is longer than a log prefix can be loads, but
  // no packet can reach it: the check says so and passes.
  const std::string long_name(128, 'n');
  sb_.Rules("groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  " + long_name + ":\n    id: 1\n  " + long_name.substr(1) +
            ":\n    id: 2\n  reqwarden_" + long_name + ":\n    id: 3\n");
  {
    Process p({EVENTRELAY_BIN}, {{"EVENTRELAY_ROOT", sb_.root()}, {"EVENTRELAY_CHECK_RULES", "1"}});
    EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
    EXPECT_EQ(p.Stdout(), path + ": ok\n");
    EXPECT_EQ(p.Stderr(), path + ": warning: rule \"" + long_name +
                              "\": the name is 128 bytes long, but a firewall log prefix holds at most 127: "
                              "no logged packet can name this rule\n");
  }
  // A syntax error names its line and column as the YAML reader found them.
  sb_.Rules("groups:\n  ipv4: [7\nrules: {}\n");
  Process p({EVENTRELAY_BIN}, {{"EVENTRELAY_ROOT", sb_.root()}, {"EVENTRELAY_CHECK_RULES", "1"}});
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("^" + path + ": yaml: .*line [0-9]+, column [0-9]+")))
      << p.Stderr();
  EXPECT_FALSE(std::filesystem::exists(sb_.Path("/var/log/castellan/castellan-eventrelay/log.rotate")));
  EXPECT_FALSE(std::filesystem::exists(sb_.Path("/var/run/castellan-reqwarden-eventrelay.socket")));
}

}  // namespace
}  // namespace evr::e2e
