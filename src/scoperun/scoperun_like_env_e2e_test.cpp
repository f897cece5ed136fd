// The wrapper as its command sees it: each case runs the same shell lines
// once with `env` and once with the built wrapper in its place, from bash
// and from an interactive bash on a pseudo-terminal, and expects what env
// gives. Real processes, pipes, files, terminals and signals throughout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "reporter/test_server.h"
#include "scoperun/testing.h"

extern char** environ;

namespace evr::scoperun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureFile;

const char kSystemdWarning[] = "Cant start cgroups accounting";

// `run CMD ARGS...` is `env CMD ARGS...` or the wrapper with that command,
// as MODE says.
const char kRunFunction[] =
    R"(run() { if [ "$MODE" = env ]; then env "$@"; else "$W" --command "$1" -- "${@:2}"; fi; }; )";

// A command that counts the deliveries of one signal: it says "ready", a
// line per delivery, and once the signal has come, how many came, allowing a
// second one half a second to arrive.
const char kCounter[] = R"(import signal, sys, time
sig = getattr(signal, "SIG" + sys.argv[1])
n = 0
def on(s, f):
    global n
    n += 1
    print("delivery", flush=True)
signal.signal(sig, on)
print("ready", flush=True)
while n == 0:
    time.sleep(0.01)
time.sleep(0.5)
print("deliveries", n, flush=True)
)";

// A command that says when it is continued after a stop.
const char kContinued[] = R"(import signal, time
signal.signal(signal.SIGCONT, lambda s, f: print("continued", flush=True))
print("sleeping", flush=True)
time.sleep(300)
)";

struct Outcome {
  int status = -1;  // 128 + S for a death by signal S, -1 when it hung
  int signal = 0;
  std::string out, err;
};

class LikeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/evr-scoperun-env-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    std::ofstream(root_ + "/count.py") << kCounter;
    std::ofstream(root_ + "/cont.py") << kContinued;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts argv in a process group of its own (as a shell starts a job),
  // stdin from /dev/null unless in_fd, outputs captured unless out_fd, with
  // every signal at its default.
  pid_t Start(const std::vector<std::string>& argv, const std::string& mode, int out_fd = -1, int in_fd = -1) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out_fd >= 0 ? out_fd : out_.fd(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_.fd(), 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("EVENTRELAY_ROOT=", 0) != 0 && v.rfind("EVR_SENTRY_DSN=", 0) != 0) env.push_back(v);
    }
    for (std::string v : {"EVENTRELAY_ROOT=" + root_, "EVR_SENTRY_DSN=" + server_.DSN(),
                          std::string("W=") + EVR_SCOPERUN_BIN, "T=" + root_, "MODE=" + mode}) {
      env.push_back(v);
    }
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
  // The wrapper (mode "wrapper") or env (mode "env") running argv directly.
  pid_t StartRun(const std::vector<std::string>& cmd, const std::string& mode, int out_fd = -1) {
    std::vector<std::string> argv;
    if (mode == "env") {
      argv = {"env"};
    } else {
      argv = {EVR_SCOPERUN_BIN, "--command", cmd[0], "--"};
    }
    argv.insert(argv.end(), mode == "env" ? cmd.begin() : cmd.begin() + 1, cmd.end());
    return Start(argv, mode, out_fd);
  }
  Outcome Wait(pid_t pid, std::chrono::milliseconds limit = 30s) {
    Outcome o;
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t w;
    while ((w = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (w == 0) {
      kill(-pid, SIGKILL);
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
  // bash -c with the run function, in the given mode.
  Outcome Shell(const std::string& script, const std::string& mode) {
    return Wait(Start({"bash", "-c", std::string(kRunFunction) + script}, mode));
  }
  // Waits until pred holds (at most 20 s).
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  // The command's pid, from the pid file it writes.
  pid_t PidFrom(const std::string& file) {
    pid_t pid = 0;
    Eventually([&] {
      Result<std::string> s = ReadWholeFile(file);
      if (s.ok() && !s->empty() && s->back() == '\n') pid = std::stoi(*s);
      return pid > 0;
    });
    return pid;
  }
  static char StateOf(pid_t pid) {
    Result<std::string> read = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat = read.ok() ? *read : std::string();
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
  }
  // Gone, or a zombie nobody will wait for long.
  static bool Gone(pid_t pid) {
    char s = StateOf(pid);
    return s == '?' || s == 'Z';
  }
  static std::string WithoutSystemdWarning(const std::string& err) {
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(kSystemdWarning) != std::string::npos) continue;
      out += line + "\n";
    }
    return out;
  }

  reporter::testing::TestServer server_;
  CaptureFile out_, err_;
  std::string root_;
};

const std::string kModes[] = {"env", "wrapper"};

// Outputs and input from bash: the command writes to what the caller gave
// and reads what the caller gave, as under env.
TEST_F(LikeEnvTest, OutputsAndInputAreTheCallersOwn) {
  struct Case {
    std::string name;
    std::string script;  // $MODE names the run, so files don't clash
    std::string out;
  };
  std::string interleaved;
  for (int i = 0; i < 2000; ++i) interleaved += fmt::format("out{0}\nerr{0}\n", i);
  const std::string loop = R"(i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done)";
  const Case cases[] = {
      {"2>&1 into a file keeps the order", "run sh -c '" + loop + "' > \"$T/log-$MODE\" 2>&1; cat \"$T/log-$MODE\"",
       interleaved},
      {"2>&1 into a pipe keeps the order", "run sh -c '" + loop + "' 2>&1 | cat", interleaved},
      {"a write error reaches the command", "run echo hi 2>&1 >/dev/full; echo rc=$?",
       "echo: write error: No space left on device\nrc=1\n"},
      {"the command sees its failed write", "run sh -c 'echo hi; echo inside=$? >&2' 2>&1 >/dev/full",
       "sh: 1: echo: echo: I/O error\ninside=1\n"},
      {"the output file is the command's own",
       "printf 'abc\\n' > \"$T/f-$MODE\"; run cat \"$T/f-$MODE\" 2>&1 >> \"$T/f-$MODE\"; echo rc=$?; "
       "wc -c < \"$T/f-$MODE\"",
       "cat: " + root_ + "/f-*: input file is output file\nrc=1\n4\n"},
      {"the input reaches the command", "seq 1000 | run gzip | gunzip | wc -c", "3893\n"},
      {"the command closes its input: the writer sees no reader",
       "yes | run head -n 1; echo \"${PIPESTATUS[*]}\"", "y\n141 0\n"},
      {"children left running keep writing and are not killed",
       "run sh -c '(sleep 0.3; echo late; touch \"$T/marker-$MODE\") & echo early' | cat; "
       "test -e \"$T/marker-$MODE\" && echo marker",
       "early\nlate\nmarker\n"},
      {"a command killed by a signal stops xargs",
       "s='echo $0; kill -9 $$'; if [ \"$MODE\" = env ]; then printf 'a\\nb\\n' | xargs -n1 env sh -c \"$s\"; "
       "else printf 'a\\nb\\n' | xargs -n1 \"$W\" --command sh -- -c \"$s\"; fi 2>/dev/null; echo rc=$?",
       "a\nrc=125\n"},
  };
  for (const auto& c : cases) {
    for (const auto& mode : kModes) {
      SCOPED_TRACE(c.name + " (" + mode + ")");
      Outcome o = Shell(c.script, mode);
      ASSERT_NE(o.status, -1) << "hung";
      if (c.out.find('*') != std::string::npos) {
        // The file's name differs by mode.
        std::string want = c.out;
        want.replace(want.find('*'), 1, mode);
        EXPECT_EQ(o.out, want) << o.err;
      } else {
        EXPECT_TRUE(o.out == c.out) << o.out.substr(0, 300) << "\n" << o.err;
      }
    }
  }
}

// The wrapper ends as soon as its command has, even while a child of the
// command holds the output pipe; that child's later output still arrives.
TEST_F(LikeEnvTest, TheWrapperEndsWhileAChildHoldsTheOutput) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const std::string go = root_ + "/go", done = root_ + "/done";
  pid_t wrapper = StartRun({"sh", "-c",
                            "(while [ ! -e \"$T/go\" ]; do sleep 0.01; done; echo late; touch \"$T/done\") & "
                            "echo early; exit 3"},
                           "wrapper", p[1]);
  ASSERT_GT(wrapper, 0);
  close(p[1]);
  Outcome o = Wait(wrapper, 20s);
  EXPECT_EQ(o.status, 3);
  std::ofstream(go).flush();
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(got, "early\nlate\n");
  EXPECT_TRUE(fs::exists(done));
}

// A signal to the job's process group reaches the command once; one sent to
// the wrapper alone still reaches it (once). For the group signal the runner
// (env's command, or the wrapper) is held stopped meanwhile, so that a
// second copy passed on by it could not merge with the first.
TEST_F(LikeEnvTest, ASignalReachesTheCommandOnce) {
  for (const bool to_group : {true, false}) {
    for (const auto& mode : kModes) {
      SCOPED_TRACE(mode + (to_group ? " kill -USR1 -- -PGID" : " kill -USR1 PID"));
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      pid_t pid = StartRun({"python3", root_ + "/count.py", "USR1"}, mode, p[1]);
      close(p[1]);
      std::string got;
      char buf[256];
      ssize_t n;
      while (got.find("ready\n") == std::string::npos && (n = read(p[0], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
      }
      ASSERT_EQ(got, "ready\n");
      if (to_group) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(Eventually([&] { return StateOf(pid) == 'T'; }));
        ASSERT_EQ(kill(-pid, SIGUSR1), 0);
        // A command in the job's group has its copy now: it says so (up to a
        // second); the runner is continued after that.
        pollfd q{p[0], POLLIN, 0};
        if (poll(&q, 1, 1000) == 1 && (n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ASSERT_EQ(kill(pid, SIGCONT), 0);
      } else {
        ASSERT_EQ(kill(pid, SIGUSR1), 0);
      }
      while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      close(p[0]);
      Outcome o = Wait(pid);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(got, "ready\ndelivery\ndeliveries 1\n");
    }
  }
}

// Whatever signal ends the wrapper, the command does not stay behind; and a
// caller sees the same death by signal as with env (for a command that the
// signal ends). SIGTSTP and SIGCONT to the wrapper stop and continue the
// command, and the caller sees the job stop.
TEST_F(LikeEnvTest, TheCommandNeverOutlivesTheWrapper) {
  struct rlimit saved {}, no_core {};
  getrlimit(RLIMIT_CORE, &saved);
  no_core.rlim_max = saved.rlim_max;
  setrlimit(RLIMIT_CORE, &no_core);
  const int sigs[] = {SIGKILL, SIGTERM, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
                      SIGPWR,  SIGSYS,  SIGTRAP, SIGRTMIN,  SIGRTMAX, SIGSEGV, SIGABRT};
  for (const int sig : sigs) {
    for (const auto& mode : kModes) {
      SCOPED_TRACE(fmt::format("{} ({})", sig, mode));
      const std::string pidfile = root_ + "/pid-" + std::to_string(sig) + mode;
      pid_t pid = StartRun({"sh", "-c", "echo $$ > \"" + pidfile + "\"; exec sleep 300"}, mode);
      ASSERT_GT(pid, 0);
      const pid_t command = PidFrom(pidfile);
      ASSERT_GT(command, 0);
      // Past the exec into sleep, so that sh's own handling is out of the way.
      ASSERT_TRUE(Eventually([&] {
        Result<std::string> comm = ReadWholeFile("/proc/" + std::to_string(command) + "/comm");
        return comm.ok() && *comm == "sleep\n";
      }));
      ASSERT_EQ(kill(pid, sig), 0);
      Outcome o = Wait(pid);
      EXPECT_EQ(o.signal, sig) << "status " << o.status;
      EXPECT_TRUE(Eventually([&] { return Gone(command); })) << "the command stayed behind";
      kill(command, SIGKILL);
    }
  }
  setrlimit(RLIMIT_CORE, &saved);

  // timeout --foreground kills its child (the wrapper) alone.
  const std::string pidfile = root_ + "/pid-timeout";
  pid_t t = Start({"timeout", "--foreground", "-s", "KILL", "0.5", EVR_SCOPERUN_BIN, "--command", "sh", "--", "-c",
                   "echo $$ > \"" + pidfile + "\"; exec sleep 300"},
                  "wrapper");
  const pid_t command = PidFrom(pidfile);
  ASSERT_GT(command, 0);
  Outcome o = Wait(t);
  EXPECT_EQ(o.status, 137);
  EXPECT_TRUE(Eventually([&] { return Gone(command); })) << "the command stayed behind";
  kill(command, SIGKILL);

  // Stop and continue.
  const std::string stopfile = root_ + "/pid-stop";
  pid_t w = StartRun({"sh", "-c", "echo $$ > \"" + stopfile + "\"; exec sleep 300"}, "wrapper");
  const pid_t slept = PidFrom(stopfile);
  ASSERT_GT(slept, 0);
  ASSERT_TRUE(Eventually([&] { return StateOf(slept) == 'S'; }));
  ASSERT_EQ(kill(w, SIGTSTP), 0);
  int st = 0;
  ASSERT_EQ(waitpid(w, &st, WUNTRACED), w);  // the caller sees its job stop
  EXPECT_TRUE(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTSTP) << st;
  EXPECT_EQ(StateOf(slept), 'T');
  ASSERT_EQ(kill(w, SIGCONT), 0);
  EXPECT_TRUE(Eventually([&] { return StateOf(slept) == 'S'; })) << StateOf(slept);
  ASSERT_EQ(kill(w, SIGTERM), 0);
  o = Wait(w);
  EXPECT_EQ(o.signal, SIGTERM);
}

// The distribution check's warning is for runs that asked for placement or
// time reporting.
TEST_F(LikeEnvTest, NoSystemdWarningUnlessAccountingWasAsked) {
  Outcome o = Wait(StartRun({"true"}, "wrapper"));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "this host runs systemd: there is nothing to warn about";
  o = Wait(Start({EVR_SCOPERUN_BIN, "--accounting", "x.slice", "--command", "true"}, "wrapper"));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find(kSystemdWarning), std::string::npos) << o.err;
}

// What a failing command's report carries per kind of output: the tail of a
// file read back from it, of a pipe as copied, of stdout and stderr on one
// pipe together in "Stdout".
TEST_F(LikeEnvTest, ReportsCarryTheTailsOfFilesAndPipes) {
  struct Case {
    std::string name;
    std::string redirect;
    std::string stdout_tail, stderr_tail;
  };
  std::string big;
  for (int i = 1; i <= 2000; ++i) big += std::to_string(i) + "\n";
  const std::string big_tail = big.substr(big.size() - 4096);
  const Case cases[] = {
      {"files", "> \"$T/o\" 2> \"$T/e\"", big_tail, "to-err\n"},
      {"an appended file", "2>/dev/null >> \"$T/a\"", big_tail, "to-err\n"},
      {"pipes", "2> >(cat >/dev/null) | cat >/dev/null", big_tail, "to-err\n"},
      {"one pipe", "2>&1 | cat >/dev/null", big_tail.substr(7) + "to-err\n", ""},
      {"/dev/null", ">/dev/null 2>&1", big_tail.substr(7) + "to-err\n", ""},
  };
  std::ofstream(root_ + "/a") << "before\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.Requests().size();
    Outcome o = Shell("\"$W\" --command sh -- -c 'seq 1 2000; echo to-err >&2; exit 5' " + c.redirect, "wrapper");
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const std::string& body = reqs.back().body;
    size_t a = body.find('\n'), b = body.find('\n', a + 1), e = body.find('\n', b + 1);
    auto ev = nlohmann::json::parse(body.substr(b + 1, e - b - 1), nullptr, false);
    EXPECT_EQ(ev.value("message", ""), "Command \"sh\" returned non-zero code 5,\n\t\tStdout: " + c.stdout_tail +
                                           ",\n\t\tStderr: " + c.stderr_tail + "\n");
  }
}

// From an interactive bash on a pseudo-terminal: the command has the
// terminal (as input and outputs, with its size), reads the line typed for
// it, and gets Ctrl-C once; Ctrl-Z stops the job and fg continues it.
TEST_F(LikeEnvTest, OnATerminalTheCommandHasTheTerminal) {
  if (system("python3 -c 'import pty' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with pty missing";
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode);
    using Steps = std::vector<std::pair<std::string, std::string>>;
    const Steps steps = {
        {"send", std::string(kRunFunction) + "\n"},
        {"send", "stty -echo\n"},
        {"send", "run sh -c 'for f in 0 1 2; do test -t $f && printf \"tty%s \" $f; done; stty size'\n"},
        {"expect", "tty0 tty1 tty2 33 111\r\n"},
        {"send", "run head -n 1; echo head=$?\n"},
        {"send", "typed-line\n"},
        {"expect", "typed-line\r\nhead=0\r\n"},
        {"send", "run python3 \"$T/count.py\" INT; echo rc=$?\n"},
        {"expect", "ready\r\n"},
        {"send", "\x03"},
        {"expect", "deliveries 1\r\nrc=0\r\n"},
        {"send", "run python3 \"$T/cont.py\"\n"},
        {"expect", "sleeping\r\n"},
        {"send", "\x1a"},
        {"expect", "Stopped"},
        {"send", "fg >/dev/null\n"},
        {"expect", "continued\r\n"},
        {"send", "\x03"},
        {"send", "echo rc=$?\n"},
        {"expect", "rc=130\r\n"},
        {"send", "echo finished\n"},
        {"expect", "finished\r\n"},
    };
    nlohmann::json j = nlohmann::json::array();
    for (const auto& [k, t] : steps) j.push_back({k, t});
    const std::string steps_file = root_ + "/steps.json";
    std::ofstream(steps_file) << j.dump();
    Outcome o = Wait(Start({"python3", EVR_SCOPERUN_TESTDATA "/pty_session.py", steps_file}, mode), 90s);
    EXPECT_EQ(o.status, 0) << o.err << "\n" << o.out;
    // The line typed for the command was not run by the shell afterwards.
    EXPECT_EQ(o.out.find("command not found"), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace evr::scoperun
