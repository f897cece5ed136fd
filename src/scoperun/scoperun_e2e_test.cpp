// The wrapper program as a whole: the built binary run with a temporary
// EVENTRELAY_ROOT, a loopback error-reporting service and a run-time report
// listener of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/https_test_server.h"
#include "core/fs.h"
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
  int status = -1;  // the exit status, 128 + S for a death by signal S, -1 when it hung
  int signal = 0;   // S when a signal ended the wrapper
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
  // stdin from stdin_fd, both outputs captured (or sent to out_fd and
  // err_fd) and no other descriptor of the test's.
  // With own_group, argv starts a process group of its own, as a shell with
  // job control or a job runner starts a job.
  pid_t Start(const std::vector<std::string>& argv, int stdin_fd = -1, int out_fd = -1, int err_fd = -1,
              bool own_group = false) {
    // Whatever signal handling the test itself inherited, the program
    // starts with every signal at its default and none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd >= 0 ? out_fd : out_.fd(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd >= 0 ? err_fd : err_.fd(), 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> env = Env();
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
  }
  // Runs a bash script as a shell runs a job, in a process group of its own,
  // with $W naming the wrapper and $T the test's directory.
  pid_t StartShell(const std::string& script) {
    extra_env_ = {"W=" EVR_SCOPERUN_BIN, "T=" + root_};
    pid_t pid = Start({"bash", "-c", script}, -1, -1, -1, true);
    extra_env_.clear();
    return pid;
  }
  // Waits for the wrapper; one still running after `limit` is killed (with
  // its whole process group when it leads one) and counts as hung (status
  // -1).
  Outcome Wait(pid_t pid, std::chrono::milliseconds limit = 60s) {
    Outcome o;
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t w;
    while ((w = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (w == 0) {
      if (getpgid(pid) == pid) kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    } else if (WIFSIGNALED(st)) {
      o.signal = WTERMSIG(st);
      o.status = 128 + o.signal;
    } else {
      o.status = WEXITSTATUS(st);
    }
    o.out = out_.Contents();
    o.err = err_.Contents();
    out_.Reset();
    err_.Reset();
    return o;
  }
  // What the command has written to standard output once it holds `word`
  // (or after 10 s without it).
  std::string OutputOnceItSays(const std::string& word) {
    std::string out;
    for (int i = 0; i < 1000 && out.find(word) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      out = out_.Contents();
    }
    return out;
  }
  // Starts argv with pipes as both outputs (which the wrapper copies) and
  // waits for it; the outcome holds what came through the pipes.
  Outcome RunThroughPipes(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return Outcome{};
    auto drain = [](int fd) {
      std::string got;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      close(fd);
      return got;
    };
    auto out = std::async(std::launch::async, drain, o[0]);
    auto err = std::async(std::launch::async, drain, e[0]);
    pid_t pid = Start(argv, -1, o[1], e[1]);
    close(o[1]);
    close(e[1]);
    Outcome r = Wait(pid, limit);
    r.out = out.get();
    r.err = err.get();
    return r;
  }
  Outcome Run(std::vector<std::string> args, int stdin_fd = -1) {
    args.insert(args.begin(), EVR_SCOPERUN_BIN);
    return Wait(Start(args, stdin_fd));
  }
  // Runs the wrapper in a private mount namespace whose /run has the systemd
  // marker, so the host counts as one that allows accounting; as `user`
  // ("" = unchanged) when given. `setup` runs in that namespace first.
  Outcome RunWithSystemd(std::vector<std::string> args, const std::string& user = "",
                         const std::string& setup = "") {
    std::vector<std::string> argv = {
        "unshare", "-m", "sh", "-c",
        "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && " + (setup.empty() ? "" : setup + " && ") +
            "exec \"$@\"",
        "sh"};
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
      if (line.find(kSystemdWarning) != std::string::npos) continue;
      out += line;
      if (!in.eof()) out += "\n";  // a last line without a line feed stays without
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
      {{"--command", "/nonexistent/evr-cmd"}, 1, "",
       "wrapper: failed to start \"/nonexistent/evr-cmd\": exec \"/nonexistent/evr-cmd\": No such file or directory\n",
       "failed to start \"/nonexistent/evr-cmd\": "},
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

// Children of pid, from /proc. Processes end while the list is read (reading
// their files then fails with ESRCH): those are passed over.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
  if (d == nullptr) return out;
  while (dirent* e = readdir(d.get())) {
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    Result<std::string> read = ReadWholeFile("/proc/" + std::to_string(p) + "/stat");
    if (!read.ok()) continue;
    const std::string& stat = *read;
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(p);
  }
  return out;
}

// The state letter of a process from its /proc stat ('?' when it is gone).
char StateOf(pid_t pid) {
  Result<std::string> read = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat = read.ok() ? *read : std::string();
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The command (the wrapper's one child) once it runs; 0 if none appears.
pid_t CommandOf(pid_t wrapper) {
  for (int i = 0; i < 1000; ++i) {
    std::vector<pid_t> kids = ChildrenOf(wrapper);
    if (kids.size() == 1) return kids[0];
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The signals the manual page says are passed on to the command: the tag of
// the SIGNALS entry whose text begins "Passed on to the command".
std::set<std::string> PassedOnByThePage() {
  std::set<std::string> out;
  std::string page;
  FILE* f = popen("MANWIDTH=2000 man -l -E UTF-8 '" EVR_SOURCE_DIR_DEFAULT "/packaging/man/scoperun.1' 2>&1", "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) page.append(buf, n);
  pclose(f);
  const size_t from = page.find("\nSIGNALS\n");
  const size_t text = page.find("Passed on to the command", from == std::string::npos ? 0 : from);
  if (from == std::string::npos || text == std::string::npos) return out;
  const size_t tag_end = page.rfind('\n', text);
  const size_t tag_begin = page.rfind('\n', tag_end - 1);
  const std::string tag = page.substr(tag_begin + 1, tag_end - tag_begin - 1);
  static const std::regex kSig("SIG[A-Z0-9]+");
  for (std::sregex_iterator it(tag.begin(), tag.end(), kSig), end; it != end; ++it) out.insert(it->str());
  return out;
}

// Signals the wrapper passes on reach the command (sleep, which each of them
// ends), and the command is gone when the wrapper is. After its report the
// wrapper ends by the same signal, as a caller waiting for it (a shell
// stopping a loop) needs. These are the signals the manual page lists first.
TEST_F(ScoperunTest, SignalsToTheWrapperReachTheCommand) {
  if (!fs::exists("/usr/bin/man")) GTEST_SKIP() << "man missing (scripts/bootstrap installs man-db)";
  struct rlimit saved {}, no_core {};
  getrlimit(RLIMIT_CORE, &saved);
  no_core.rlim_max = saved.rlim_max;
  setrlimit(RLIMIT_CORE, &no_core);  // sleep ended by SIGQUIT must not leave a core file
  struct Case {
    int sig;
    bool wrapper_dies;  // by the same signal
  };
  const Case cases[] = {{SIGTERM, true}, {SIGINT, true},  {SIGHUP, true},
                        {SIGQUIT, true}, {SIGUSR1, true}, {SIGUSR2, true}};
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.sig));
    names.insert(std::string("SIG") + sigabbrev_np(c.sig));
    const size_t before = server_.Requests().size();
    pid_t wrapper = Start({EVR_SCOPERUN_BIN, "--command", "sleep", "30"});
    ASSERT_GT(wrapper, 0);
    // Once the command runs the wrapper's forwarding is in place.
    const pid_t command = CommandOf(wrapper);
    ASSERT_GT(command, 0);
    std::this_thread::sleep_for(50ms);  // past exec
#if !defined(__SANITIZE_THREAD__)
    // The forwarding, the output copying and the wait share the one thread.
    std::ifstream status("/proc/" + std::to_string(wrapper) + "/status");
    std::string st((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    EXPECT_NE(st.find("\nThreads:\t1\n"), std::string::npos) << st;
#endif
    ASSERT_EQ(kill(wrapper, c.sig), 0);
    Outcome o = Wait(wrapper);
    EXPECT_EQ(o.status, 128 + c.sig);
    EXPECT_EQ(o.signal, c.wrapper_dies ? c.sig : 0);
    EXPECT_EQ(kill(command, 0), -1) << "the command was left behind";
    kill(command, SIGKILL);
    // The command's end was reported before the wrapper ended.
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size() - before, 1u);
    EXPECT_EQ(EventOf(reqs.back().body).value("message", "").rfind(
                  fmt::format("Command \"sleep\" returned non-zero code {},", 128 + c.sig), 0),
              0u);
  }
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(PassedOnByThePage(), names);
}

// Ctrl-C reaches the whole foreground process group: the shell, the wrapper
// and the command. A shell waiting for a command that the signal ended stops
// its loop, while one whose command handled the signal (and exited) goes
// on: the wrapper must end the way its command did.
TEST_F(ScoperunTest, CtrlCStopsAShellLoopOfWrappedCommands) {
  pid_t shell = StartShell(R"(for i in 1 2 3; do "$W" --command sh -- -c 'echo ready; exec sleep 30'; echo "after $i"; done)");
  ASSERT_GT(shell, 0);
  ASSERT_EQ(OutputOnceItSays("ready"), "ready\n");
  ASSERT_EQ(kill(-shell, SIGINT), 0);
  Outcome o = Wait(shell, 20s);
  EXPECT_EQ(o.signal, SIGINT) << "status " << o.status;
  EXPECT_EQ(o.out, "ready\n");
}

// A job runner or a shell may start the wrapper with standard descriptors
// closed. They are the wrapper's /dev/null, never its own pipes: the
// command's output to a closed stream is dropped, not read back as the
// wrapper's signal records nor left to fill a pipe only the wrapper empties.
TEST_F(ScoperunTest, ClosedStandardDescriptorsAreNotTheWrappersOwn) {
  struct Case {
    std::string name;
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {"more than a pipe holds to a closed stderr",
       R"("$W" --command sh -- -c 'head -c 200000 /dev/zero >&2; head -c 200000 /dev/zero' >&- 2>&-; echo "rc=$?")",
       "rc=0\n"},
      {"bytes that look like a signal record",
       R"("$W" --command sh -- -c 'printf "\017\000\002\000" >&2; printf "\017\000"' >&- 2>&-; echo "rc=$?")",
       "rc=0\n"},
      {"all three closed: the wrapper holds /dev/null on each",
       R"("$W" --command sh -- -c 'readlink /proc/$PPID/fd/0 /proc/$PPID/fd/1 /proc/$PPID/fd/2 > "$T/fds"' <&- >&- 2>&-; echo "rc=$?"; cat "$T/fds")",
       "rc=0\n/dev/null\n/dev/null\n/dev/null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Wait(StartShell(c.script), 20s);
    EXPECT_NE(o.status, -1) << "hung";
    EXPECT_EQ(o.out, c.out);
  }
}

// A reader that goes away ends the command as it would without the wrapper:
// the command's next write fails (SIGPIPE, or EPIPE where the caller ignores
// SIGPIPE) and its status is passed on.
TEST_F(ScoperunTest, AReaderThatGoesAwayEndsTheCommandAsWithoutTheWrapper) {
  struct Case {
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {R"("$W" --command yes | head -1; echo "rc=${PIPESTATUS[0]}")", "y\nrc=141\n"},
      {R"("$W" --command seq -- 2000000 | head -1; echo "rc=${PIPESTATUS[0]}")", "1\nrc=141\n"},
      // (stderr also carries the wrapper's own lines on some hosts)
      {R"("$W" --command sh -- -c 'yes >&2' 2>&1 >/dev/null | grep -m1 '^y$'; echo "rc=${PIPESTATUS[0]}")", "y\nrc=141\n"},
      // yes sees EPIPE itself, says so and exits 1
      {R"(trap '' PIPE; "$W" --command yes 2>/dev/null | head -1; echo "rc=${PIPESTATUS[0]}")", "y\nrc=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = Wait(StartShell(c.script), 20s);
    EXPECT_NE(o.status, -1) << "hung";
    EXPECT_EQ(o.out, c.out);
  }
  // A job runner's stream socket as stdout, whose reader closes it.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t pid = Start({EVR_SCOPERUN_BIN, "--command", "yes"}, -1, sv[1]);
  close(sv[1]);
  char buf[2];
  EXPECT_EQ(read(sv[0], buf, sizeof buf), 2);
  close(sv[0]);
  Outcome o = Wait(pid, 20s);
  EXPECT_EQ(o.status, 141);
  EXPECT_EQ(o.signal, SIGPIPE);
}

// A child of the command that keeps the outputs open (a daemon it starts, a
// forgotten background job) does not hold the wrapper once the command has
// ended: what the command wrote is passed on, and its status. (A reader of
// the pipe waits for that child, as it would without the wrapper.)
TEST_F(ScoperunTest, AChildHoldingTheOutputsDoesNotHoldTheWrapper) {
  struct Case {
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {R"("$W" --command sh -- -c 'sleep 300 & echo $! > "$T/pid"; echo started' > "$T/out"; echo "rc=$?"; cat "$T/out")",
       "rc=0\nstarted\n"},
      {R"("$W" --command sh -- -c 'setsid sleep 300 >/dev/null & echo $! > "$T/pid"; echo started; exit 3' | cat; echo "rc=${PIPESTATUS[0]}")",
       "started\nrc=3\n"},
      {R"(("$W" --command sh -- -c 'setsid sleep 300 & echo $! > "$T/pid"; echo started; exit 3'; echo "rc=$?" >&2) | head -1)",
       "started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = Wait(StartShell(c.script), 30s);
    EXPECT_NE(o.status, -1) << "hung";
    EXPECT_EQ(o.out, c.out);
    Result<std::string> pid = ReadWholeFile(root_ + "/pid");
    ASSERT_TRUE(pid.ok());
    EXPECT_EQ(kill(std::stoi(*pid), SIGKILL), 0);  // the child was still there
  }
}

// Once the command has ended, a signal ends the wrapper even while it is
// held up passing the command's last output to a reader that doesn't read.
TEST_F(ScoperunTest, ASignalAfterTheCommandEndedEndsTheWrapper) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // More than the pipe to the reader holds: the wrapper is left writing.
  pid_t wrapper = Start({EVR_SCOPERUN_BIN, "--command", "head", "--", "-c", "100000", "/dev/zero"}, -1, p[1]);
  ASSERT_GT(wrapper, 0);
  close(p[1]);
  const pid_t command = CommandOf(wrapper);
  ASSERT_GT(command, 0);
  // The command has ended (not yet waited for) and the wrapper is blocked
  // passing its output on (splice(2), or write(2)).
  auto in_write = [wrapper] {
    Result<std::string> sc = ReadWholeFile("/proc/" + std::to_string(wrapper) + "/syscall");
    return sc.ok() && (sc->rfind(std::to_string(SYS_write) + " ", 0) == 0 ||
                       sc->rfind(std::to_string(SYS_splice) + " ", 0) == 0);
  };
  for (int i = 0; i < 1000 && !(StateOf(command) == 'Z' && in_write()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(StateOf(command), 'Z');
  ASSERT_TRUE(in_write());
  ASSERT_EQ(kill(wrapper, SIGTERM), 0);
  Outcome o = Wait(wrapper, 20s);
  close(p[0]);
  EXPECT_EQ(o.signal, SIGTERM) << "status " << o.status;
}

// A command that cannot be started is said on stderr in one line naming it
// and the cause, as a shell would; the status stays 1.
TEST_F(ScoperunTest, AStartFailureIsSaidInOneLine) {
  const std::string plain = root_ + "/plain", noexec = root_ + "/noexec", dir = root_ + "/dir";
  std::ofstream(plain) << "echo not run\n";
  std::ofstream(noexec) << "#!/bin/sh\necho not run\n";
  fs::permissions(plain, fs::perms(0755));
  fs::permissions(noexec, fs::perms(0644));
  fs::create_directories(dir);
  struct Case {
    std::string command;
    std::string cause;
  };
  const Case cases[] = {
      {root_ + "/missing", "No such file or directory"},
      {"evr-no-such-command", "No such file or directory"},
      {noexec, "Permission denied"},
      {dir, "Is a directory"},
      {plain, "Exec format error (a script without a \"#!\" line)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome o = Run({"--command", c.command, "--", "arg"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(WithoutSystemdWarning(o.err),
              "wrapper: failed to start \"" + c.command + "\": exec \"" + c.command + "\": " + c.cause + "\n");
  }
}

// Signals the caller ignores stay ignored in the command (and the wrapper
// does not pass them on): a job put in the background of a script (SIGINT
// and SIGQUIT ignored) survives Ctrl-C, and "trap ''" holds for the wrapped
// command as for any other. SIGCHLD is the exception (the wrapper needs it).
TEST_F(ScoperunTest, SignalsTheCallerIgnoresStayIgnored) {
  struct Case {
    std::string script;
    std::vector<int> ignored, not_ignored;
  };
  const std::string grep = R"("$W" --command grep -- ^SigIgn: /proc/self/status)";
  const Case cases[] = {
      {grep + " & wait", {SIGINT, SIGQUIT}, {SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}},
      {"trap '' HUP TERM USR1 USR2 PIPE; " + grep, {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE},
       {SIGINT, SIGQUIT, SIGCHLD}},
      {grep, {}, {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = Wait(StartShell(c.script), 20s);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.rfind("SigIgn:\t", 0), 0u) << o.out;
    const uint64_t mask = std::stoull(o.out.substr(8), nullptr, 16);
    for (int sig : c.ignored) EXPECT_NE(mask & (uint64_t{1} << (sig - 1)), 0u) << sigabbrev_np(sig);
    for (int sig : c.not_ignored) EXPECT_EQ(mask & (uint64_t{1} << (sig - 1)), 0u) << sigabbrev_np(sig);
  }
  // The wrapper itself lets an ignored SIGTERM pass (the command goes on),
  // while it still passes SIGUSR1 on.
  pid_t wrapper = StartShell(
      R"(trap '' TERM; exec "$W" --command sh -- -c 'trap "exit 5" USR1; echo ready; while :; do sleep 0.05; done')");
  ASSERT_GT(wrapper, 0);
  ASSERT_EQ(OutputOnceItSays("ready"), "ready\n");
  ASSERT_EQ(kill(wrapper, SIGTERM), 0);
  ASSERT_EQ(kill(wrapper, SIGUSR1), 0);
  Outcome o = Wait(wrapper, 20s);
  EXPECT_EQ(o.status, 5);
  EXPECT_EQ(o.signal, 0);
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

// The command reads the caller's input; the wrapper holds none of its own
// on it.
TEST_F(ScoperunTest, TheCommandReadsTheCallersInput) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "line\n", 5), 5);  // the write end stays open
  Outcome o = Run({"--command", "sh", "--", "-c",
                   "read x; echo \"got $x\"; readlink /proc/$$/fd/0 /proc/$PPID/fd/0 | sed 's/:.*//'"},
                  p[0]);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "got line\npipe\n/dev/null\n");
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

// A caller that ignores SIGCHLD (a job runner may) hands the ignore down
// through exec; the wrapper still gets the command's own status, and the
// command starts with SIGCHLD at its default.
TEST_F(ScoperunTest, ACallerIgnoringSigchldGetsTheCommandsStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--command", "true"}, 0},
      {{"--command", "sh", "--", "-c", "sleep 0.3; exit 3"}, 3},
      {{"--command", "grep", "--", "^SigIgn:", "/proc/self/status"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {"env", "--ignore-signal=CHLD", EVR_SCOPERUN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = Wait(Start(argv), 10s);
    if (o.status == -1) {
      ADD_FAILURE() << "the wrapper hung";
      continue;
    }
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(WithoutSystemdWarning(o.err), "");
    if (c.args[1] == "grep") {
      ASSERT_EQ(o.out.rfind("SigIgn:\t", 0), 0u) << o.out;
      const uint64_t ignored = std::stoull(o.out.substr(8), nullptr, 16);
      EXPECT_EQ(ignored & (uint64_t{1} << (SIGCHLD - 1)), 0u) << o.out;
    }
  }
}

// Job runners hand out non-blocking pipes. A reader slower than the command
// makes the wrapper's writes meet a full pipe (EAGAIN): it waits until the
// pipe takes more, and every byte arrives.
TEST_F(ScoperunTest, NonBlockingOutputsWithASlowReaderGetEveryByte) {
  std::string want;
  for (int i = 1; i <= 100000; ++i) want += std::to_string(i) + "\n";
  for (const bool to_stderr : {false, true}) {
    SCOPED_TRACE(to_stderr ? "stderr" : "stdout");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string script = to_stderr ? "seq 1 100000 >&2" : "seq 1 100000";
    pid_t pid = Start({EVR_SCOPERUN_BIN, "--command", "sh", "--", "-c", script}, -1, to_stderr ? -1 : p[1],
                      to_stderr ? p[1] : -1);
    ASSERT_GT(pid, 0);
    close(p[1]);
    // The command is done long before the reader is: 4 KiB every 2 ms, after
    // a pause.
    std::this_thread::sleep_for(300ms);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(2ms);
    }
    close(p[0]);
    Outcome o = Wait(pid, 10s);
    EXPECT_EQ(o.status, 0) << o.err;
    if (to_stderr) got = WithoutSystemdWarning(got);  // the wrapper's own line on this host
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(WithoutSystemdWarning(to_stderr ? o.out : o.err), "");
    EXPECT_TRUE(server_.Requests().empty());
  }
}

// The cgroup2 hierarchy mounted for this run at /sys/fs/cgroup: paths that
// resolve to the hierarchy's root are refused as ".." paths are (said on
// stderr and reported), and the command runs where the wrapper started, not
// in the root.
TEST_F(ScoperunTest, PathsResolvingToTheRootAreRefusedOnARealHierarchy) {
  if (!CanUseNamespaces()) GTEST_SKIP() << "needs root and mount namespaces (unshare -m)";
  std::string cg2;
  {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line) && cg2.empty();) {
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string x; f >> x;) w.push_back(x);
      auto sep = std::find(w.begin(), w.end(), "-");
      if (sep != w.end() && sep + 1 != w.end() && *(sep + 1) == "cgroup2" && w.size() > 4 && w[3] == "/") cg2 = w[4];
    }
  }
  if (cg2.empty()) GTEST_SKIP() << "no cgroup2 hierarchy is mounted here";
  const std::string group = "evr-scoperun-root-" + std::to_string(getpid());
  ASSERT_EQ(mkdir((cg2 + "/" + group).c_str(), 0755), 0) << cg2;
  struct RemoveGroup {  // once the runs are over, whatever they did
    std::string dir;
    ~RemoveGroup() { EXPECT_EQ(rmdir(dir.c_str()), 0) << dir; }
  } remove_group{cg2 + "/" + group};
  // The wrapper starts in the test's group of a hierarchy mounted afresh
  // where the distribution check and placement look.
  const std::string setup = "mount -t cgroup2 cgroup2 /sys/fs/cgroup && echo $$ > /sys/fs/cgroup/" + group +
                            "/cgroup.procs";
  for (const std::string path : {".", "/.", "./.", "/./.", "a/..", ".."}) {
    SCOPED_TRACE(path);
    const size_t before = server_.Requests().size();
    Outcome o = RunWithSystemd({"--accounting", path, "--command", "cat", "/proc/self/cgroup"}, "", setup);
    EXPECT_EQ(o.status, 0) << o.err;
    const size_t at = o.out.find("0::");
    EXPECT_NE(at, std::string::npos) << o.out;
    if (at != std::string::npos) {
      EXPECT_EQ(o.out.substr(at, o.out.find('\n', at) - at), "0::/" + group);
    }
    const std::string refusal = "failed to set accounting for \"cat\": invalid group path \"" + path + "\": ";
    EXPECT_EQ(o.err.rfind(refusal, 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    auto reqs = server_.Requests();
    EXPECT_EQ(reqs.size() - before, 1u);
    if (reqs.size() > before) {
      EXPECT_EQ(EventOf(reqs.back().body).value("message", "") + "\n", o.err);
    }
  }
}

// A placement failure is reported over HTTPS before the command starts, and
// the reporting client keeps that connection for more reports: the command
// must not inherit its socket (nor any other descriptor of the wrapper's).
TEST_F(ScoperunTest, TheReportingConnectionDoesNotLeakIntoTheCommand) {
  if (!CanUseNamespaces()) GTEST_SKIP() << "needs root and mount namespaces (unshare -m)";
  std::string why;
  auto https = api::testing::HttpsTestServer::Start(why);
  ASSERT_TRUE(https) << why;
  const std::string port = https->URL().substr(https->URL().rfind(':') + 1);
  // The server's certificate is the only authority the run trusts.
  const std::string setup = "mount --bind " + https->CAFile() + " /etc/ssl/certs/ca-certificates.crt";
  Outcome o = RunWithSystemd({"--sentry", "https://pub@127.0.0.1:" + port + "/200/5", "--accounting", "..",
                              "--command", "sh", "--", "-c", "ls -l /proc/$$/fd; :"},
                             "", setup);
  EXPECT_EQ(o.status, 0) << o.err;
  auto reqs = https->Requests();
  ASSERT_EQ(reqs.size(), 1u) << o.err;
  EXPECT_NE(reqs[0]["body"].get<std::string>().find("failed to set accounting for"), std::string::npos);
  EXPECT_EQ(https->Connections(), 1u);
  // The command's shell holds its three standard descriptors and nothing else.
  std::vector<std::string> fds;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t sp = line.rfind(' ', arrow - 1);
    fds.push_back(line.substr(sp + 1, arrow - sp - 1) + " " + line.substr(arrow + 4));
  }
  ASSERT_EQ(fds.size(), 3u) << o.out;
  for (const auto& f : fds) EXPECT_EQ(f.find("socket:"), std::string::npos) << o.out;
}

// An internal fault of the wrapper (here the allocation of its output buffer
// fails once the command runs, as on an exhausted heap) ends it by SIGABRT,
// which its caller can tell from any status of the command, and only after
// the command has ended and was waited for; the output still passes.
TEST_F(ScoperunTest, AnInternalFaultEndsTheWrapperBySignalAfterTheCommand) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes own the allocator the fault is injected into";
#endif
  struct rlimit saved {}, no_core {};
  getrlimit(RLIMIT_CORE, &saved);
  no_core.rlim_max = saved.rlim_max;
  setrlimit(RLIMIT_CORE, &no_core);  // the abort must not leave a core file
  extra_env_ = {"LD_PRELOAD=" EVR_FAIL_ALLOC_LIB, "EVR_FAIL_ALLOC_PROGRAM=scoperun", "EVR_FAIL_ALLOC_MIN=65536"};
  const std::string done = root_ + "/done";
  // Standard output a pipe, which the wrapper copies (a file it would not),
  // through its buffer in memory: with tee(2) refused (as a destination that
  // takes no splice makes it) it reads and writes.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pid_t pid = Start({FAIL_SYSCALL_BIN, std::to_string(SYS_tee), std::to_string(EINVAL), EVR_SCOPERUN_BIN,
                     "--command", "sh", "--", "-c",
                     "echo started; sleep 1; : > " + done + "; echo finished >&2"},
                    -1, p[1]);
  close(p[1]);
  Outcome o = Wait(pid);
  const bool finished_first = fs::exists(done);
  o.out.clear();
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(o.signal, SIGABRT) << "status " << o.status << ": " << o.err;
  EXPECT_TRUE(finished_first) << "the wrapper ended before its command";
  EXPECT_EQ(o.out, "started\n");
  EXPECT_NE(o.err.find("finished\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("wrapper: std::bad_alloc\n"), std::string::npos) << o.err;
  // The fault goes out as a crash event.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("bad_alloc"), std::string::npos) << reqs[0].body;
}

// Output through pipes keeps flowing when poll(2) fails for the whole run (the wrapper
// falls back to reading without it) and when reading one stream fails (tee(2),
// the first step of its copy: the other is still drained and the command is
// not held up by the broken one).
TEST_F(ScoperunTest, OutputKeepsFlowingWhenPollOrAReadFails) {
  std::string seq;
  for (int i = 1; i <= 100000; ++i) seq += std::to_string(i) + "\n";
  struct Case {
    std::string fault;  // fail_syscall's "<number>[:<first argument>]"
    std::string script;
    int status;
    std::string out, err;
    std::string error;  // the failure report's "error" entry, "" for no report
  };
  // Which of the wrapper's descriptors reads the command's stderr: the one
  // that shows the pipe the command's descriptor 2 writes to. Runs number
  // their descriptors alike.
  Outcome probe = RunThroughPipes({EVR_SCOPERUN_BIN, "--command", "sh", "--", "-c",
                                   "t=$(readlink /proc/$$/fd/2); for f in /proc/$PPID/fd/*; do "
                                   "[ \"$(readlink $f)\" = \"$t\" ] && echo ${f##*/}; done; :"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  const std::string err_rd = probe.out.substr(0, probe.out.find('\n'));
  ASSERT_FALSE(err_rd.empty()) << probe.out;
  const Case cases[] = {
      {std::to_string(SYS_poll), "seq 1 100000; seq 1 100000 >&2", 0, seq, seq, ""},
      {std::to_string(SYS_tee) + ":" + err_rd, "seq 1 100000 >&2 & seq 1 100000; wait", 1, seq, "",
       "read stderr: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const size_t before = server_.Requests().size();
    Outcome o = RunThroughPipes({FAIL_SYSCALL_BIN, c.fault,
                                 std::to_string(c.fault.find(':') == std::string::npos ? ENOMEM : EIO),
                                 EVR_SCOPERUN_BIN, "--command", "sh", "--", "-c", c.script},
                                20s);
    if (o.status == -1) {
      ADD_FAILURE() << "the wrapper hung";
      continue;
    }
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.out == c.out) << o.out.size() << " bytes of " << c.out.size();
    EXPECT_TRUE(WithoutSystemdWarning(o.err) == c.err) << o.err.size() << " bytes of " << c.err.size();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size() - before, c.error.empty() ? 0u : 1u);
    if (c.error.empty()) continue;
    EXPECT_EQ(EventOf(reqs.back().body)["contexts"]["process wrapper"]["error"], c.error);
  }
}

// The extras module is looked for beside the program, then in its library
// directory. A module of an older interface found first is passed over (it
// would take the PIDs of a scope for text); with no usable module at all the
// reports cannot go out, which is said once on stderr.
TEST_F(ScoperunTest, TheExtrasModuleMustBeOfTheProgramsInterface) {
  struct Case {
    std::string name;
    bool old_beside, current_in_libdir;
    bool report;        // the failing command's report arrives
    std::string said;   // on stderr besides the command's output
  };
  const Case cases[] = {
      {"an older module beside, the current one installed", true, true, true, ""},
      {"only an older module", true, false, false, "failed to init sentry logger: failed to load the extras module: "},
      {"no module", false, false, false, "failed to init sentry logger: failed to load the extras module: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = root_ + "/opt/bin";
    fs::remove_all(root_ + "/opt");
    fs::create_directories(bin);
    fs::copy_file(EVR_SCOPERUN_BIN, bin + "/scoperun");
    if (c.old_beside) fs::copy_file(EVR_OLD_EXTRAS_LIB, bin + "/scoperun-extras.so");
    if (c.current_in_libdir) {
      const std::string libdir = bin + "/" + EVR_SCOPERUN_EXTRAS_INSTALL_DIR;
      fs::create_directories(libdir);
      fs::copy_file(EVR_SCOPERUN_EXTRAS_LIB, libdir + "/scoperun-extras.so");
    }
    const size_t before = server_.Requests().size();
    Outcome o = Wait(Start({bin + "/scoperun", "--command", "sh", "--", "-c", "exit 7"}));
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(server_.Requests().size() - before, c.report ? 1u : 0u);
    const std::string err = WithoutSystemdWarning(o.err);
    EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
    if (c.said.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.find('\n'), std::string::npos) << "no line feed is added: " << err;
    }
  }
}

}  // namespace
}  // namespace evr::scoperun
