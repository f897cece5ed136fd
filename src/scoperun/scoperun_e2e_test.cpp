// The wrapper program as a whole: the built binary run with a temporary
// EVENTRELAY_ROOT, a loopback error-reporting service and a run-time report
// listener of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/version.h"
#include "reporter/reporter.h"
#include "reporter/test_server.h"
#include "scoperun/cgroup.h"
#include "scoperun/testing.h"

extern char** environ;

namespace evr::scoperun {
namespace {

namespace fs = std::filesystem;
using reporter::testing::TestServer;
using testing::CaptureFile;
using testing::Listener;
using namespace std::chrono_literals;

// The event of an envelope (its third line).
nlohmann::json EventOf(const std::string& body) {
  size_t a = body.find('\n');
  size_t b = a == std::string::npos ? a : body.find('\n', a + 1);
  if (b == std::string::npos) return nlohmann::json();
  size_t c = body.find('\n', b + 1);
  return nlohmann::json::parse(body.substr(b + 1, c == std::string::npos ? c : c - b - 1), nullptr, false);
}

const char kSystemdWarning[] = "Cant start cgroups accounting";

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ScoperunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/evr-scoperun-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    fs::create_directories(root_ + "/var/run/castellan-eventrelay");
    socket_ = root_ + "/var/run/castellan-eventrelay/time.sock";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("EVENTRELAY_ROOT=", 0) != 0 && v.rfind("EVR_SENTRY_DSN=", 0) != 0) env.push_back(v);
    }
    env.push_back("EVENTRELAY_ROOT=" + root_);
    env.push_back("EVR_SENTRY_DSN=" + server_.DSN());
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // Starts argv (the wrapper, possibly behind a prefix such as unshare) with
  // stdin from stdin_fd and both outputs captured.
  pid_t Start(const std::vector<std::string>& argv, int stdin_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_.fd(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_.fd(), 2);
    std::vector<std::string> env = Env();
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Outcome Wait(pid_t pid) {
    Outcome o;
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = out_.Contents();
    o.err = err_.Contents();
    out_.Reset();
    err_.Reset();
    return o;
  }
  Outcome Run(std::vector<std::string> args, int stdin_fd = -1) {
    args.insert(args.begin(), EVR_SCOPERUN_BIN);
    return Wait(Start(args, stdin_fd));
  }
  // Runs the wrapper in a private mount namespace whose /run has the systemd
  // marker, so the host counts as one that allows accounting; as `user`
  // ("" = unchanged) when given.
  Outcome RunWithSystemd(std::vector<std::string> args, const std::string& user = "") {
    std::vector<std::string> argv = {"unshare", "-m", "sh", "-c",
                                     "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec \"$@\"", "sh"};
    if (!user.empty()) {
      for (std::string a : {std::string("setpriv"), "--reuid=" + user, "--regid=" + user, std::string("--clear-groups")}) {
        argv.push_back(a);
      }
    }
    argv.push_back(EVR_SCOPERUN_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return Wait(Start(argv));
  }
  // Standard error without the distribution check's warning, which this
  // host's lack of systemd adds to every run.
  static std::string WithoutSystemdWarning(const std::string& err) {
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(kSystemdWarning) == std::string::npos) out += line + "\n";
    }
    return out;
  }
  static bool CanUseNamespaces() {
    return getuid() == 0 && system("unshare -m true >/dev/null 2>&1") == 0;
  }

  TestServer server_;
  std::vector<std::string> extra_env_;
  CaptureFile out_, err_;
  std::string root_, socket_;
};

TEST_F(ScoperunTest, StatusesOutputAndReports) {
  std::string ten_k = "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; exit 3";
  std::string expected_out;
  for (int i = 0; i < 1000; ++i) expected_out += fmt::format("{:09d}\n", i);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // besides the distribution warning
    std::string report;  // start of the one report expected, "" for none
  };
  const Case cases[] = {
      {{"--command", "true"}, 0, "", "", ""},
      {{"--command", "sh", "--", "-c", "exit 7"}, 7, "", "",
       "Command \"sh\" returned non-zero code 7,\n\t\tStdout: ,\n\t\tStderr: \n"},
      {{"--command=sh", "--", "-c", "kill -KILL $$"}, 137, "", "", "Command \"sh\" returned non-zero code 137,"},
      {{"--command", "/nonexistent/evr-cmd"}, 1, "", "", "failed to start \"/nonexistent/evr-cmd\": "},
      {{"--command", "sh", "--", "-c", ten_k}, 3, expected_out, "",
       "Command \"sh\" returned non-zero code 3,\n\t\tStdout: " + expected_out.substr(10000 - 4096) + ",\n\t\tStderr: \n"},
      {{"--command", "sh", "--report-time", "--", "-c", "touch " + root_ + "/ran"}, 1, "", "wrapper: --report-slice should be specified\n", ""},
      {{"--report-time", "--report-slice", "x.slice"}, 1, "", "wrapper: at least command name or path is required\n", ""},
      {{"--command", "true", "--bogus"}, 2, "", "Error: unknown flag: --bogus\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const size_t before = server_.Requests().size();
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    if (c.status == 2) {
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;  // the complaint, then the usage
    } else {
      EXPECT_EQ(WithoutSystemdWarning(o.err), c.err);
    }
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size() - before, c.report.empty() ? 0u : 1u);
    if (c.report.empty()) continue;
    nlohmann::json ev = EventOf(reqs.back().body);
    std::string message = ev.value("message", "");
    EXPECT_EQ(message.substr(0, c.report.size()), c.report) << message;
    EXPECT_EQ(ev["contexts"]["process wrapper"]["wrapper version"], kBuildVersion);
  }
  EXPECT_FALSE(fs::exists(root_ + "/ran"));
  // The failing command's report names the whole command line.
  auto reqs = server_.Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(EventOf(reqs[0].body)["contexts"]["process wrapper"]["command"], "sh -c exit 7");
}

// Children of pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(p);
  }
  closedir(d);
  return out;
}

TEST_F(ScoperunTest, SignalsToTheWrapperReachTheCommand) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    pid_t wrapper = Start({EVR_SCOPERUN_BIN, "--command", "sleep", "30"});
    ASSERT_GT(wrapper, 0);
    // Once the command runs the wrapper's forwarding is in place.
    std::vector<pid_t> kids;
    for (int i = 0; i < 500 && kids.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      kids = ChildrenOf(wrapper);
    }
    ASSERT_EQ(kids.size(), 1u);
    std::this_thread::sleep_for(50ms);  // past exec
#if !defined(__SANITIZE_THREAD__)
    // The forwarding, the output copying and the wait share the one thread.
    std::ifstream status("/proc/" + std::to_string(wrapper) + "/status");
    std::string st((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    EXPECT_NE(st.find("\nThreads:\t1\n"), std::string::npos) << st;
#endif
    ASSERT_EQ(kill(wrapper, sig), 0);
    Outcome o = Wait(wrapper);
    EXPECT_EQ(o.status, 128 + sig);
    EXPECT_EQ(kill(kids[0], 0), -1);  // the command is gone too
  }
}

// The HTTP stack is loaded only when there is something to report.
TEST_F(ScoperunTest, TheReportingModuleIsLoadedOnlyToReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "instrumented builds link the HTTP stack into the program itself";
#endif
  extra_env_ = {"LD_DEBUG=files"};
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--command", "true"}, false},
      {{"--command", "sh", "--", "-c", "exit 7"}, true},
  };
  for (const auto& [args, loaded] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = Run(args);
    EXPECT_EQ(o.err.find("scoperun-extras.so") != std::string::npos, loaded);
    EXPECT_EQ(o.err.find("libcurl") != std::string::npos, loaded);
  }
}

TEST_F(ScoperunTest, TheCommandReadsEndOfFileAtOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "LEAK\n", 5), 5);  // the write end stays open
  Outcome o = Run({"--command", "sh", "--", "-c", "timeout 5 cat; echo rc=$?"}, p[0]);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "rc=0\n");
}

// With the systemd marker present the host allows accounting for root.
TEST_F(ScoperunTest, RootOnAnAccountingHostPlacesTheCommandAndReportsItsTime) {
  if (!CanUseNamespaces()) GTEST_SKIP() << "needs root and mount namespaces (unshare -m)";
  auto mounts = std::ifstream("/proc/self/mountinfo");
  std::string mi((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
  if (mi.find(" - cgroup2 ") != std::string::npos && mi.find(" /sys/fs/cgroup rw") != std::string::npos &&
      mi.find(" - cgroup cgroup") == std::string::npos) {
    GTEST_SKIP() << "a unified cgroup host: placement there goes through systemd, covered by the placement tests";
  }
  const std::string group = "evr-scoperun-e2e-" + std::to_string(getpid());
  Listener listener(socket_);
  Outcome o = RunWithSystemd({"--accounting", group, "--report-time", "--report-slice", "Rampart.slice",
                              "--command", "cat", "/proc/self/cgroup"});
  auto conns = listener.Connections();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "cgroup " + group + " not found, creating new");
  // The command runs inside the new group in every v1 hierarchy.
  std::istringstream lines(o.out);
  int v1 = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) continue;  // the unified hierarchy is not used on this road
    ++v1;
    EXPECT_EQ(line.substr(line.rfind(':') + 1), "/" + group) << line;
  }
  EXPECT_GT(v1, 0);
  ASSERT_EQ(conns.size(), 1u);
  const std::string& f = conns[0];
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(static_cast<size_t>((static_cast<unsigned char>(f[0]) << 8) | static_cast<unsigned char>(f[1])), f.size() - 2);
  EXPECT_EQ(f.substr(2, 2), std::string("\x0a\x0d"));
  EXPECT_EQ(f.substr(4, 13), "Rampart.slice");
  EXPECT_EQ(f[17], '\x10');
  // The groups stay (the wrapper never removes one); the test does.
  for (const auto& h : V1Hierarchies(mi)) rmdir((h + "/" + group).c_str());
}

TEST_F(ScoperunTest, AsAnotherUserAccountingAndTimeReportingAreSilentlySkipped) {
  if (!CanUseNamespaces() || system("setpriv --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root, mount namespaces and setpriv to run as an unprivileged user";
  }
  const std::string group = "evr-scoperun-e2e-user-" + std::to_string(getpid());
  Listener listener(socket_);
  Outcome o = RunWithSystemd({"--accounting", group, "--report-time", "--report-slice", "Rampart.slice",
                              "--command", "sh", "--", "-c", "id -u; exit 4"},
                             "65534");
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.out, "65534\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(listener.Connections().empty());
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/memory/" + group));
}

}  // namespace
}  // namespace evr::scoperun
