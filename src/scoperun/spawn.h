// The wrapper's process set-up: its own descriptors before anything is
// opened, and starting the command with the caller's input, the outputs the
// run chose, a process group of its own (with the terminal's foreground when
// the wrapper held it) and a tie to the wrapper's life. Called from the run's
// one thread.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace evr::scoperun {

// Whether the caller had SIGPIPE ignored when the program started
// (PrepareProcess; false where it was not called).
bool CallerIgnoresSigpipe();

// The caller's standard input as the command is to get it: a descriptor the
// program moved aside at start (the wrapper itself holds /dev/null as its
// fd 0), or 0 where PrepareProcess did not run.
int CallerStdin();
// Closes the descriptor moved aside, once the command holds its input (or
// could not be started): the wrapper keeps no reader of its own on it.
void ReleaseCallerStdin();

// A descriptor above the standard ones (close-on-exec) in place of fd, which
// is closed either way; -1 with errno set on failure.
int AboveStandard(int fd);
// A pipe whose ends are both above the standard descriptors, so the child's
// dup2 onto 0, 1 and 2 never lands on one of them.
int Pipe(int fds[2]);

// The wrapper's controlling terminal as one of fds shows it, when the
// wrapper's process group holds its foreground (a duplicate, close-on-exec);
// empty otherwise (no terminal, or the wrapper runs in the background).
Fd TerminalToHandOver(std::initializer_list<int> fds);
// Makes pgrp the terminal's foreground process group, also from the
// background (SIGTTOU is held back meanwhile).
void GiveTerminal(int tty, pid_t pgrp);

// What the command starts with.
struct CommandSetup {
  int in_fd = -1;   // becomes its fd 0; -1 leaves fd 0 as it is
  int out_fd = 1;   // become its fds 1 and 2
  int err_fd = 2;
  int tty_fd = -1;  // a terminal whose foreground the command's process group takes, -1 for none
  // Signals set before exec: to their default, or ignored.
  const int* sigs = nullptr;
  const bool* ignore = nullptr;
  size_t nsigs = 0;
};

// Starts the command as posix_spawnp would, through a clone that shares the
// wrapper's memory and suspends it until the exec. The command leads a
// process group of its own and is killed (SIGKILL) when the wrapper dies,
// however that happens. Returns its pid, or -1 with errno set; for a failure
// of exec, *tried is the last path tried.
pid_t Spawn(const std::string& command, char* const* argv, const CommandSetup& setup, std::string* tried);

// The failure of exec as the caller should read it: a directory named as
// the command is said to be one, and a file that is neither a program nor a
// script with a "#!" line is said to lack that line.
Error ExecError(const std::string& command, const std::string& tried, int e);

}  // namespace evr::scoperun
