// The wrapper's process set-up and the start of the command (see spawn.h).
#include "scoperun/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/quote.h"
#include "scoperun/wrapper.h"

extern char** environ;

namespace evr::scoperun {

namespace {
bool g_caller_ignores_sigpipe = false;
int g_stdin = 0;
}  // namespace

bool CallerIgnoresSigpipe() { return g_caller_ignores_sigpipe; }
int CallerStdin() { return g_stdin; }

void ReleaseCallerStdin() {
  if (g_stdin > 2) close(g_stdin);
  g_stdin = 0;
}

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one (those below are open by now).
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (sigaction(SIGPIPE, &ign, &old) == 0) g_caller_ignores_sigpipe = old.sa_handler == SIG_IGN;
  // The caller's input is the command's alone: it moves aside for the
  // command, and the wrapper holds /dev/null in its place, so that a writer
  // feeding the command finds no reader left once the command has closed it.
  int moved = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return;
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd > 0 && dup2(null_fd, 0) == 0) {
    g_stdin = moved;
  } else {
    close(moved);
  }
  if (null_fd > 0) close(null_fd);
}

int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  close(fd);
  errno = e;
  return moved;
}

int Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    fds[i] = AboveStandard(fds[i]);
    if (fds[i] < 0) {
      int e = errno;
      if (fds[1 - i] >= 0) close(fds[1 - i]);
      errno = e;
      return -1;
    }
  }
  return 0;
}

Fd TerminalToHandOver(std::initializer_list<int> fds) {
  const pid_t own = getpgrp();
  for (int fd : fds) {
    if (fd < 0) continue;
    // Only the controlling terminal has a foreground group for us.
    const pid_t fg = tcgetpgrp(fd);
    if (fg < 0) continue;
    if (fg != own) return Fd();  // the wrapper runs in the background
    return Fd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  }
  return Fd();
}

void GiveTerminal(int tty, pid_t pgrp) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)tcsetpgrp(tty, pgrp);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

namespace {

// What the child of Spawn needs, all prepared by the parent: the child shares
// the parent's memory and may neither allocate nor take locks.
struct SpawnArgs {
  const char* file;            // the command as given
  char* const* argv;
  char* const* envp;
  const char* search;          // PATH entries when file has no slash, else null
  char* path_buf;              // room for the longest "entry/file"
  const CommandSetup* setup;
  pid_t parent;
  uint64_t mask;               // signal mask to restore before exec (kernel layout)
  int err;                     // errno of the failure, set by the child
};

// The child: the caller's handling back for the signals the wrapper takes
// over, a process group of its own (and the terminal's foreground), death
// with the wrapper, its descriptors, then the program looked up the way
// execvp does (without running non-executables through the shell). Any
// failure is left in args->err for the parent.
__attribute__((no_sanitize("address", "thread"))) int SpawnChild(void* p) {
  auto* a = static_cast<SpawnArgs*>(p);
  const CommandSetup& s = *a->setup;
  // Every signal is blocked here (the parent blocked them for the clone), so
  // no handler of the parent can run on this shared memory before exec, and
  // none of the wrapper's handlers is left for a signal that comes between
  // the unblocking and the exec.
  for (size_t i = 0; i < s.nsigs; ++i) {
    struct sigaction act {};
    act.sa_handler = s.ignore[i] ? SIG_IGN : SIG_DFL;
    if (sigaction(s.sigs[i], &act, nullptr) != 0) goto fail;
  }
  // Signals for the caller's job go to the wrapper, which passes them on
  // once; the terminal's own (Ctrl-C, Ctrl-Z) come straight here. With
  // SIGTTOU blocked the terminal can be taken from the background.
  if (setpgid(0, 0) != 0) goto fail;
  if (s.tty_fd >= 0) {
    pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
    (void)ioctl(s.tty_fd, TIOCSPGRP, &self);
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto fail;
  if (getppid() != a->parent) _exit(127);  // the wrapper died meanwhile
  if (s.in_fd >= 0 && s.in_fd != 0 && dup2(s.in_fd, 0) != 0) goto fail;
  if (s.out_fd != 1 && dup2(s.out_fd, 1) != 1) goto fail;
  if (s.err_fd != 2 && dup2(s.err_fd, 2) != 2) goto fail;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a->mask, nullptr, sizeof a->mask) != 0) goto fail;

  if (a->search == nullptr) {
    execve(a->file, a->argv, a->envp);
  } else {
    // As glibc's execvp: every entry in turn ("" is the working directory);
    // entries that don't hold the file are skipped, an EACCES is remembered,
    // any other failure ends the search.
    const size_t file_len = strlen(a->file);
    bool eacces = false;
    for (const char* entry = a->search;; ++entry) {
      const char* end = strchrnul(entry, ':');
      char* q = a->path_buf;
      if (end > entry) {
        memcpy(q, entry, static_cast<size_t>(end - entry));
        q += end - entry;
        *q++ = '/';
      }
      memcpy(q, a->file, file_len + 1);
      execve(a->path_buf, a->argv, a->envp);
      switch (errno) {
        case EACCES:
          eacces = true;
          [[fallthrough]];
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          goto fail;
      }
      if (*end == '\0') break;
      entry = end;
    }
    if (eacces) errno = EACCES;
  }
fail:
  a->err = errno != 0 ? errno : ENOEXEC;
  _exit(127);
}

}  // namespace

pid_t Spawn(const std::string& command, char* const* argv, const CommandSetup& setup, std::string* tried) {
  SpawnArgs a{};
  a.file = command.c_str();
  a.argv = argv;
  a.envp = environ;
  a.setup = &setup;
  a.parent = getpid();
  std::string path_buf;
  if (command.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (command.find('/') == std::string::npos) {
    const char* path = getenv("PATH");
    a.search = path != nullptr ? path : "/bin:/usr/bin";
    if (command.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    path_buf.resize(strlen(a.search) + command.size() + 2);
    a.path_buf = path_buf.data();
  }
  // The child's stack: a part of this frame, unused while the clone suspends
  // this thread. A few KiB serve the calls the child makes.
  alignas(64) char stack[16384];
  uint64_t all = ~uint64_t{0};
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &a.mask, sizeof all);
  pid_t pid = clone(SpawnChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  int clone_errno = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a.mask, nullptr, sizeof a.mask);
  if (pid < 0) {
    errno = clone_errno;
    return -1;
  }
  if (a.err != 0) {  // the child ended without exec
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *tried = a.search == nullptr ? command : std::string(path_buf.c_str());
    errno = a.err;
    return -1;
  }
  return pid;
}

Error ExecError(const std::string& command, const std::string& tried, int e) {
  struct stat st {};
  if (e == EACCES && command.find('/') != std::string::npos && stat(command.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    e = EISDIR;
  }
  Error err = Error::Errno(fmt::format("exec {}", QuoteGo(command)), e);
  if (e != ENOEXEC || tried.empty()) return err;
  char head[4] = {};
  ssize_t n = -1;
  if (int fd = open(tried.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    n = read(fd, head, sizeof head);
    close(fd);
  }
  const bool program = n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
  const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
  if (n < 0 || program || script) return err;
  return Error::WithCause(err.Message() + " (a script without a \"#!\" line)", err);
}

}  // namespace evr::scoperun
