#include "scoperun/wrapper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process_test.h"
#include "core/fs.h"
#include "core/syscall_fault_test.h"
#include "scoperun/testing.h"

namespace evr::scoperun {
namespace {

using testing::CaptureFile;
using testing::RecordingLogger;
using namespace std::chrono_literals;

TEST(ScoperunRingBufferTest, KeepsTheLastBytesWritten) {
  struct Case {
    size_t capacity;
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {4, {}, ""},
      {4, {"ab"}, "ab"},
      {4, {"abcd"}, "abcd"},
      {4, {"ab", "cd", "e"}, "bcde"},
      {4, {"abc", "defgh"}, "efgh"},      // one write longer than the buffer
      {4, {"abc", "de", "f", "g"}, "defg"},
      {4, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "fghi"},
      {0, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.writes));
    RingBuffer r(c.capacity);
    for (const auto& w : c.writes) r.Write(w);
    EXPECT_EQ(r.String(), c.want);
  }
}

struct ExecRun {
  ExecResult result;
  std::string out, err, out_tail, err_tail;
  std::vector<RecordingLogger::Report> reports;
};

ExecRun Exec(const std::string& command, const std::vector<std::string>& args) {
  RecordingLogger log;
  CaptureFile out, err;
  RingBuffer out_tail(kTailSize), err_tail(kTailSize);
  ExecRun r;
  r.result = execWrapper(log, command, args, out.fd(), err.fd(), out_tail, err_tail);
  r.out = out.Contents();
  r.err = err.Contents();
  r.out_tail = out_tail.String();
  r.err_tail = err_tail.String();
  r.reports = log.reports();
  return r;
}

std::string Seq(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(ScoperunExecWrapperTest, StatusErrorOutputAndTails) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int status;
    std::string err_text;  // "" = no error
    std::string out, err;
  };
  const Case cases[] = {
      {"true", {}, 0, "", "", ""},
      {"sh", {"-c", "exit 7"}, 7, "exit status 7", "", ""},
      {"/bin/sh", {"-c", "printf abc; printf def >&2; exit 255"}, 255, "exit status 255", "abc", "def"},
      {"sh", {"-c", "kill -KILL $$"}, 137, "signal: killed", "", ""},
      {"sh", {"-c", "kill -SEGV $$"}, 139, "signal: segmentation fault", "", ""},
      // every byte passes through; the tail keeps the last 4096
      {"sh", {"-c", "seq 1 3000; seq 1 2000 >&2"}, 0, "", Seq(3000), Seq(2000)},
      // arguments reach the command unchanged
      {"printf", {"%s|", "a b", "", "-x"}, 0, "", "a b||-x|", ""},
      // what the command wrote is passed on in full, also when a child of its
      // own still holds its outputs (the run doesn't wait for that child)
      {"sh", {"-c", "seq 1 20000; seq 1 20000 >&2; sleep 2 & exit 3"}, 3, "exit status 3", Seq(20000), Seq(20000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + ::testing::PrintToString(c.args));
    ExecRun r = Exec(c.command, c.args);
    EXPECT_EQ(r.result.status, c.status);
    EXPECT_EQ(r.result.err.Message(), c.err_text);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out_tail, c.out.substr(c.out.size() > kTailSize ? c.out.size() - kTailSize : 0));
    EXPECT_EQ(r.err_tail, c.err.substr(c.err.size() > kTailSize ? c.err.size() - kTailSize : 0));
    EXPECT_TRUE(r.reports.empty());
  }
}

TEST(ScoperunExecWrapperTest, CommandsThatCannotStartGiveOneReportOneLineAndNoError) {
  for (std::string cmd : {"/nonexistent/evr-cmd", "evr-no-such-command-in-path", "/etc/hostname"}) {
    SCOPED_TRACE(cmd);
    ExecRun r = Exec(cmd, {"arg"});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_FALSE(r.result.err);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].message.rfind("failed to start \"" + cmd + "\": ", 0), 0u) << r.reports[0].message;
    EXPECT_FALSE(r.reports[0].has_context);
    EXPECT_EQ(r.err, "wrapper: " + r.reports[0].message + "\n");  // said on stderr too
  }
}

// A run whose pipes cannot be made (the kernel refuses them, as it may when
// descriptors run out) is a command that could not start: it does not run
// the command and then wait for ever.
TEST(ScoperunExecWrapperTest, NoPipeMeansTheCommandCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime checks a virtual call's target by writing the
  // memory through a pipe of its own, which this test forbids: it would take
  // a sound object for a bad one. The plain build runs this.
  GTEST_SKIP() << "the sanitizer runtime needs pipes of its own";
#endif
  int st = evr::testing::RunInChild(
      [] {
        // Outputs that are pipes (which the wrapper copies through pipes of
        // its own), made before pipes are refused.
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return 3;
        if (!evr::testing::FailSyscall(SYS_pipe2, EMFILE)) return 4;
        RecordingLogger log;
        RingBuffer out_tail(kTailSize), err_tail(kTailSize);
        ExecResult r = execWrapper(log, "sh", {"-c", "echo ran >&2"}, out[1], err[1], out_tail, err_tail);
        auto reports = log.reports();
        if (r.status == 1 && !r.err && reports.size() == 1 &&
            reports[0].message == "failed to start \"sh\": stdout pipe: Too many open files" &&
            err_tail.String().empty()) {
          return 0;
        }
        return 3;
      },
      std::chrono::seconds(10));
  if (st == 4) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(st, 0) << "3: another outcome, -1: it hung";
}

// Standard input of the test process made a pipe with a line waiting and
// the write end open.
class StdinPipe {
 public:
  StdinPipe() {
    saved_ = dup(0);
    if (pipe(p_) != 0) std::abort();
    (void)!write(p_[1], "line\n", 5);
    dup2(p_[0], 0);
  }
  ~StdinPipe() {
    dup2(saved_, 0);
    close(saved_);
    close(p_[0]);
    close(p_[1]);
  }

 private:
  int saved_;
  int p_[2];
};

// The command reads what the caller's input holds.
TEST(ScoperunExecWrapperTest, TheCommandReadsTheCallersInput) {
  StdinPipe stdin_pipe;
  ExecRun r = Exec("head", {"-n", "1"});
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.out, "line\n");
}

// Reads from fd until `want` has arrived.
bool ReadUntil(int fd, const std::string& want, std::string* got) {
  char buf[256];
  while (got->find(want) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(ScoperunExecWrapperTest, SignalsToTheWrapperReachTheCommandAndOutputStreams) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A signal this process was started ignoring would stay ignored (and
    // not be passed on): the test starts from the default.
    struct sigaction inherited {}, before {};
    before.sa_handler = SIG_DFL;
    sigaction(sig, &before, &inherited);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    RecordingLogger log;
    CaptureFile err;
    RingBuffer out_tail(kTailSize), err_tail(kTailSize);
    auto done = std::async(std::launch::async, [&] {
      ExecResult r = execWrapper(log, "sh", {"-c", "echo started; exec sleep 30"}, p[1], err.fd(), out_tail, err_tail);
      close(p[1]);
      return r;
    });
    // The line arrives while the command still runs: output is not held back.
    std::string got;
    ASSERT_TRUE(ReadUntil(p[0], "started\n", &got));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(kill(getpid(), sig), 0);  // survives: the wrapper forwards it
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ExecResult r = done.get();
    close(p[0]);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(log.reports().empty());
    // The previous handling is back once the run is over.
    struct sigaction after {};
    sigaction(sig, &inherited, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

// A command that has closed both of its outputs still runs: signals must
// still reach it, and its end still ends the run.
TEST(ScoperunExecWrapperTest, SignalsReachACommandThatClosedItsOutputs) {
  char dir_tmpl[] = "/tmp/evr-scoperun-sig-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string ready = std::string(dir_tmpl) + "/ready";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    struct sigaction dfl {}, inherited {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, &inherited);  // as in the test above
    unlink(ready.c_str());
    RecordingLogger log;
    CaptureFile out, err;
    RingBuffer out_tail(kTailSize), err_tail(kTailSize);
    auto done = std::async(std::launch::async, [&] {
      return execWrapper(log, "sh", {"-c", "exec >/dev/null 2>&1; : >" + ready + "; exec sleep 30"}, out.fd(),
                         err.fd(), out_tail, err_tail);
    });
    for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0);
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ExecResult r = done.get();
    sigaction(sig, &inherited, nullptr);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_TRUE(log.reports().empty());
  }
  unlink(ready.c_str());
  rmdir(dir_tmpl);
}

// While the wrapper is held up writing the command's output to a reader that
// doesn't read, a signal still reaches the command at once.
TEST(ScoperunExecWrapperTest, SignalsAreForwardedWhileTheOutputIsBlocked) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  RecordingLogger log;
  CaptureFile err;
  RingBuffer out_tail(kTailSize), err_tail(kTailSize);
  auto done = std::async(std::launch::async, [&] {
    return execWrapper(log, "sh", {"-c", "echo $$ >&2; exec yes"}, p[1], err.fd(), out_tail, err_tail);
  });
  // The command's pid, and a full pipe: the wrapper is now blocked writing.
  pid_t pid = 0;
  int queued = 0;
  for (int i = 0; i < 1000 && (pid == 0 || queued < 65536); ++i) {
    std::this_thread::sleep_for(10ms);
    pid = atoi(err.Contents().c_str());
    ioctl(p[0], FIONREAD, &queued);
  }
  ASSERT_GT(pid, 0);
  ASSERT_GE(queued, 65536);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto state = [pid] {
    Result<std::string> read = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat = read.ok() ? *read : std::string();
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
  };
  char st = state();
  for (int i = 0; i < 1000 && st != 'Z' && st != '?'; ++i) {
    std::this_thread::sleep_for(10ms);
    st = state();
  }
  EXPECT_EQ(st, 'Z');  // ended, not yet waited for: the wrapper is still blocked
  // Drain the pipe so that the run can end.
  char buf[65536];
  while (done.wait_for(0s) != std::future_status::ready) {
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 10) > 0) (void)!read(p[0], buf, sizeof buf);
  }
  ExecResult r = done.get();
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_TRUE(log.reports().empty());
}

// The signal state the command starts with, from its /proc status: signals
// the caller ignores stay ignored (the forwarded ones too), except SIGCHLD,
// which is at its default whatever the caller had (an ignored SIGCHLD would
// let the kernel reap the command), and SIGPIPE, which the program ignores
// for itself (PrepareProcess, not called here, notes the caller's); handlers
// are gone and the caller's mask is kept.
TEST(ScoperunExecWrapperTest, TheCommandStartsWithDefaultSignalHandlingAndTheCallersMask) {
  const int kSigs[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD};
  struct sigaction saved[std::size(kSigs)];
  for (size_t i = 0; i < std::size(kSigs); ++i) sigaction(kSigs[i], nullptr, &saved[i]);
  struct sigaction ign {}, handler {};
  ign.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  sigaction(SIGHUP, &ign, nullptr);
  sigaction(SIGINT, &ign, nullptr);
  sigaction(SIGPIPE, &ign, nullptr);
  sigaction(SIGTERM, &ign, nullptr);
  sigaction(SIGCHLD, &ign, nullptr);
  sigaction(SIGUSR1, &handler, nullptr);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  ExecRun r = Exec("cat", {"/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (size_t i = 0; i < std::size(kSigs); ++i) sigaction(kSigs[i], &saved[i], nullptr);
  ASSERT_EQ(r.result.status, 0) << r.err;

  auto mask_of = [&](const std::string& field) {
    size_t at = r.out.find(field + ":\t");
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + field.size() + 2), nullptr, 16);
  };
  const uint64_t ignored = mask_of("SigIgn"), blocked = mask_of("SigBlk"), caught = mask_of("SigCgt");
  auto bit = [](int sig) { return uint64_t{1} << (sig - 1); };
  struct Case {
    int sig;
    bool ignored, blocked;
  };
  const Case cases[] = {
      {SIGHUP, true, false},  // ignored by the caller: stays ignored
      {SIGINT, true, false},
      {SIGTERM, true, false},
      {SIGPIPE, false, false},  // the wrapper's own ignore: default again
      {SIGCHLD, false, false},  // the wrapper needs its default to wait
      {SIGUSR1, false, false},  // a handler: default after exec
      {SIGUSR2, false, true},   // blocked by the caller: still blocked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.sig));
    EXPECT_EQ((ignored & bit(c.sig)) != 0, c.ignored);
    EXPECT_EQ((blocked & bit(c.sig)) != 0, c.blocked);
  }
  EXPECT_EQ(caught, 0u);
}

// A command without a slash is looked up in PATH entry by entry: entries
// without it or where it may not be run are skipped, a file that is not a
// program ends the search (it is not handed to a shell), and a command with
// a slash is run as named.
TEST(ScoperunExecWrapperTest, CommandsAreLookedUpInPathAsExecvpDoes) {
  char tmpl[] = "/tmp/evr-scoperun-path-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto put = [&](const std::string& rel, const std::string& text, mode_t mode) {
    const std::string path = root + "/" + rel;
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    chmod(path.c_str(), mode);
  };
  put("noexec/evr-cmd", "#!/bin/sh\necho noexec\n", 0644);
  put("a/evr-cmd", "#!/bin/sh\necho a \"$@\"\n", 0755);
  put("b/evr-cmd", "#!/bin/sh\necho b\n", 0755);
  put("plain/evr-cmd", "echo not a program\n", 0755);
  const char* old_path = getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  struct Case {
    std::string path;  // PATH for the run
    std::string command;
    int status;
    std::string out;
    std::string report;  // the one start failure reported, "" for none
  };
  const Case cases[] = {
      {root + "/a:" + root + "/b", "evr-cmd", 0, "a x\n", ""},
      {root + "/missing:" + root + "/noexec:" + root + "/b", "evr-cmd", 0, "b\n", ""},
      {root + "/noexec", "evr-cmd", 1, "", "failed to start \"evr-cmd\": exec \"evr-cmd\": Permission denied"},
      {root + "/missing", "evr-cmd", 1, "", "failed to start \"evr-cmd\": exec \"evr-cmd\": No such file or directory"},
      {root + "/plain:" + root + "/a", "evr-cmd", 1, "", "failed to start \"evr-cmd\": exec \"evr-cmd\": Exec format error (a script without a \"#!\" line)"},
      {root + "/missing", root + "/a/evr-cmd", 0, "a x\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.command);
    setenv("PATH", c.path.c_str(), 1);
    ExecRun r = Exec(c.command, {"x"});
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(r.result.status, c.status);
    EXPECT_EQ(r.out, c.status == 0 ? c.out : "");
    if (c.report.empty()) {
      EXPECT_TRUE(r.reports.empty());
    } else {
      ASSERT_EQ(r.reports.size(), 1u);
      EXPECT_EQ(r.reports[0].message, c.report);
    }
  }
  // Without PATH the lookup uses /bin and /usr/bin.
  unsetenv("PATH");
  ExecRun r = Exec("true", {});
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(r.result.status, 0);
  EXPECT_TRUE(r.reports.empty());
  std::filesystem::remove_all(root);
}

// A destination that fails is no longer written to, but the command's
// output is still drained (it is never blocked) and the run fails. A reader
// that has gone (EPIPE) is not a failure of the wrapper's: the pipe is
// closed, and the command gets SIGPIPE itself, as it would writing there.
TEST(ScoperunExecWrapperTest, AFailingDestinationIsAnErrorButTheCommandIsNotBlocked) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);  // as the program does
  struct Case {
    std::string name;
    int status;
    std::string error;  // in the returned error
    bool whole_tail;    // the last line reached the tail
  };
  const Case cases[] = {
      {"a descriptor open for reading only", 1, "write stdout: Bad file descriptor", true},
      {"a pipe without a reader", 128 + SIGPIPE, "signal: broken pipe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const int out_fd = c.status == 1 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : p[1];
    RecordingLogger log;
    CaptureFile err;
    RingBuffer out_tail(kTailSize), err_tail(kTailSize);
    // Far more than a pipe holds: the command finishes only if its output
    // keeps being drained, or ends by SIGPIPE.
    ExecResult r =
        execWrapper(log, "sh", {"-c", "echo start >&2; exec seq 1 100000"}, out_fd, err.fd(), out_tail, err_tail);
    if (out_fd != p[1]) close(out_fd);
    close(p[1]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.Message(), c.error);
    EXPECT_EQ(err.Contents(), "start\n");
    const std::string tail = out_tail.String();
    EXPECT_EQ(tail.size() >= 7 && tail.substr(tail.size() - 7) == "100000\n", c.whole_tail) << tail.size();
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(ScoperunRunWrapperTest, ReportsFailuresWithCommandStatusAndTails) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int status;
    bool report;
    std::string message, context_command, context_error;
  };
  const std::string long_out = Seq(3000);
  const Case cases[] = {
      {"true", {}, 0, false, "", "", ""},
      {"sh", {"-c", "printf out; printf err >&2; exit 7"}, 7, true,
       "Command \"sh\" returned non-zero code 7,\n\t\tStdout: out,\n\t\tStderr: err\n",
       "sh -c printf out; printf err >&2; exit 7", "exit status 7"},
      {"sh", {"-c", "seq 1 3000; exit 1"}, 1, true,
       "Command \"sh\" returned non-zero code 1,\n\t\tStdout: " + long_out.substr(long_out.size() - kTailSize) +
           ",\n\t\tStderr: \n",
       "sh -c seq 1 3000; exit 1", "exit status 1"},
      {"false", {}, 1, true, "Command \"false\" returned non-zero code 1,\n\t\tStdout: ,\n\t\tStderr: \n", "false",
       "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context_command);
    RecordingLogger log;
    CaptureFile out, err;
    EXPECT_EQ(runWrapper(log, c.command, c.args, out.fd(), err.fd()), c.status);
    auto reports = log.reports();
    ASSERT_EQ(reports.size(), c.report ? 1u : 0u);
    if (!c.report) continue;
    EXPECT_EQ(reports[0].message, c.message);
    ASSERT_TRUE(reports[0].has_context);
    EXPECT_EQ(reports[0].context, (ContextMap{{"command", c.context_command}, {"error", c.context_error}}));
  }
}

}  // namespace
}  // namespace evr::scoperun
