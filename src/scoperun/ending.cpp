// How a run ends: its status, and the wrapper ending as its command did.
#include "scoperun/ending.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "scoperun/spawn.h"
#include "scoperun/wrapper.h"

namespace evr::scoperun {

namespace {

// Signal that ended the command last passed to ResultOf, or 0 if it was not ended by one.
std::atomic<int> g_last_signal{0};

// Lowercases the first letter of the C library's description, so "Killed" becomes "killed";
// unknown numbers give "signal N".
std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// The command's own failure outranks copy_err, which turns only an exit status of 0 into 1. Death
// by signal gives 128 plus its number, so SIGKILL (9) gives 137.
ExecResult ResultOf(int st, const Error& copy_err) {
  g_last_signal.store(0);
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    if (code != 0) return ExecResult{code, Error::New(fmt::format("exit status {}", code))};
    if (copy_err) return ExecResult{1, copy_err};
    return ExecResult{0, Error()};
  }
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    g_last_signal.store(sig);
    std::string text = fmt::format("signal: {}{}", SignalName(sig), WCOREDUMP(st) ? " (core dumped)" : "");
    return ExecResult{128 + sig, Error::New(text)};
  }
  Error cause = Error::New(fmt::format("wait status {:#x}", st));
  return ExecResult{255, Error::WithCause(fmt::format("failed to get subprocess return code: {}", cause), cause)};
}

// Restores the default action, as a handler or an ignored signal would let raise return. Clearing
// the dumpable flag keeps this process from leaving a core of its own.
void DieBy(int sig) {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

int LastCommandSignal() { return g_last_signal.load(); }

void EndLikeTheCommand(int status) {
  const int sig = g_last_signal.load();
  // A command that itself exits with 137 recorded no signal, so the wrapper exits normally.
  if (sig <= 0 || status != 128 + sig) return;
  // A signal the caller ignores cannot end the wrapper: the status tells.
  // (SIGPIPE is ignored by the wrapper itself, for its own writes.)
  if (sig == SIGPIPE) {
    if (CallerIgnoresSigpipe()) return;
  } else if (sig != SIGKILL) {
    struct sigaction cur {};
    if (sigaction(sig, nullptr, &cur) != 0 || cur.sa_handler == SIG_IGN) return;
  }
  // Death by signal skips the flushing that exit would do.
  std::fflush(nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // While blocked, the raised signal stays pending until the unblock below; SIGKILL cannot be
  // blocked and acts at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  DieBy(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // taken here
}

}  // namespace evr::scoperun
