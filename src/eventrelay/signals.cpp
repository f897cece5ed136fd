/*
 * Turns stop and hang-up signals into a raised Signal, handled in an ordinary thread instead of a
 * signal handler. BlockStopSignals must come first, so that the signals stay pending for the
 * signalfd; Start then launches a thread that polls it, and the destructor wakes that thread
 * through an eventfd and joins it.
 */
#include "eventrelay/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "logger/logger.h"

namespace evr::eventrelay {

namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

// Threads inherit the mask of their creator, so call this before starting any: a thread with these
// signals unblocked could take one with its default action, ending the process.
void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The thread keeps a reference to stop, so stop must outlive this watcher.
Error SignalWatcher::Start(Signal& stop, std::function<bool()> approve_reload) {
  logger::S().Info("setting up signal handling");
  sigset_t set = StopSet();
  sfd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd_ < 0) return Error::Errno("signalfd", errno);
  quit_fd_ = eventfd(0, EFD_CLOEXEC);
  if (quit_fd_ < 0) return Error::Errno("eventfd", errno);
  try {
    thread_ = std::thread([this, &stop, approve = std::move(approve_reload)] {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
      for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // Quit is checked before signals, so destruction wins when both are ready.
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & POLLIN) {
          signalfd_siginfo info;
          if (read(sfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
          if (info.ssi_signo == SIGHUP) {
            logger::S().Info("received signal hangup");
            if (!stop.Raised() && approve && approve()) {
              // Set before raising stop, so that whoever wakes on stop already sees the reload.
              reload_ = true;
              stop.Raise();
            }
            continue;
          }
          const char* name = info.ssi_signo == SIGINT ? "interrupt" : "terminated";
          if (!stop.Raised()) {
            logger::S().Infof("received signal {}", name);
            // A later interrupt or terminate cancels a pending reload; exchange makes sure this is
            // logged once.
            stop.Raise();
          } else if (reload_.exchange(false)) {
            logger::S().Infof("received signal {}: stopping instead of reloading", name);
          }
          // Any other delivery after the first is absorbed.
        }
      }
    });
  } catch (const std::system_error& e) {
    return Error::Errno("start signal watcher", e.code().value());
  }
  return Error();
}

SignalWatcher::~SignalWatcher() {
  if (quit_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(quit_fd_, &one, sizeof one);
  }
  // Joined before the descriptors are closed, since the thread still polls them.
  if (thread_.joinable()) thread_.join();
  if (sfd_ >= 0) close(sfd_);
  if (quit_fd_ >= 0) close(quit_fd_);
}

}  // namespace evr::eventrelay
