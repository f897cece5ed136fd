/*
 * Runs package queries as child processes and hands back their output. Output does the spawning;
 * Ask uses it for rpm and, if that fails, for dpkg-query, keeping both results so that Version can
 * log the failures later. Prefetch runs Ask on a detached thread and leaves the shared state in
 * g_pending, where a Version call for the same name takes it and waits. Any other Version call
 * asks on its own thread.
 */
#include "api/packages/packages.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/mutex.h"
#include "logger/logger.h"

extern char** environ;

namespace evr::api::packages {

Result<std::string> Output(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("exec: no command given");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::Errno("pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate loses close-on-exec, so the child keeps its standard output but neither original
  // pipe end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The daemon blocks SIGINT/SIGTERM (one thread reads them) and ignores
  // SIGPIPE; the query command gets the default mask and dispositions back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default dispositions set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // posix_spawnp returns the error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) {
    ::close(out[0]);
    if (rc == ENOENT) return Error::New(fmt::format("exec \"{}\": executable file not found in $PATH", argv[0]));
    return Error::Errno(fmt::format("exec \"{}\"", argv[0]), rc);
  }

  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // on writing while the parent waited for it to exit. End of file can arrive because the parent
  // has closed its own write end.
  std::string output;
  char buf[4096];
  for (;;) {
    // An interrupted read is tried again; end of file or another error ends the loop, and the exit
    // status then decides the result.
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Errno("wait", errno);
  }
  // Output gathered before a failure is dropped: a command that prints text and exits with 3 gives
  // just "exit status 3".
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return output;
}

namespace {

// The answers of the package managers for one package: rpm's, and when that
// failed, dpkg-query's.
struct Answers {
  std::optional<Result<std::string>> rpm;
  // Empty when rpm succeeded, so it may be dereferenced only after rpm is known to have failed.
  std::optional<Result<std::string>> deb;
};

Answers Ask(const std::string& name) {
  Answers a;
  a.rpm = Output({"rpm", "-q", "--queryformat=%{VERSION}-%{RELEASE}", name});
  // No shell is involved, so ${Version} reaches dpkg-query literally, as a field for it to expand.
  if (!a.rpm->ok()) a.deb = Output({"dpkg-query", "--showformat=${Version}", "--show", name});
  return a;
}

// Answers being gathered by a background thread.
struct Pending {
  std::string name;
  Mutex mu;
  CondVar cv;
  std::optional<Answers> answers EVR_GUARDED_BY(mu);

  // Moves the answers out, so one caller at most may use it. Version ensures this by emptying
  // g_pending under g_mu before waiting.
  Answers Wait() {
    MutexLock lk(mu);
    while (!answers.has_value()) cv.Wait(mu);
    return std::move(*answers);
  }
};

Mutex g_mu;
std::shared_ptr<Pending> g_pending EVR_GUARDED_BY(g_mu);

}  // namespace

void Prefetch(std::string_view name) {
  // Shared by the slot and the thread, so the state lives until the last of them, or the Version
  // call that took it, lets go.
  auto p = std::make_shared<Pending>();
  p->name = std::string(name);
  {
    MutexLock lk(g_mu);
    if (g_pending) return;
    g_pending = p;
  }
  // The thread starts with every signal blocked: it may be created before
  // the process has set up its own signal handling.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the mask is changed around the creation and
  // restored below, also when the thread can't be started.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([p] {
      Answers a = Ask(p->name);
      MutexLock lk(p->mu);
      p->answers = std::move(a);
      p->cv.NotifyAll();
    }).detach();
  } catch (const std::system_error&) {
    MutexLock lk(g_mu);
    g_pending.reset();  // Version asks itself
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Result<std::string> Version(std::string_view name) {
  logger::S().Infof("getting version of {}", name);
  std::shared_ptr<Pending> p;
  {
    MutexLock lk(g_mu);
    // Emptying the slot under the lock gives the answers to a single call; answers for another
    // name stay where they are.
    if (g_pending && g_pending->name == name) p = std::exchange(g_pending, nullptr);
  }
  // g_mu is already released here, so a slow package manager does not block other callers at the
  // slot.
  Answers a = p ? p->Wait() : Ask(std::string(name));
  if (a.rpm->ok()) return std::move(*a.rpm);
  logger::S().Warnf("failed to get RPM version of {}: {}", name, a.rpm->error());
  if (a.deb->ok()) return std::move(*a.deb);
  logger::S().Warnf("failed to get DEB version of {}: {}", name, a.deb->error());
  // When both fail, the caller gets dpkg-query's error; rpm's is only in the log.
  return a.deb->error();
}

}  // namespace evr::api::packages
