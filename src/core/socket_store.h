// Sockets that outlive the process. A source that can hand its socket over
// (the NFLOG socket, the blocked-request socket, the run-time report
// listener) first asks the store for the descriptor an earlier process left
// under the source's name, checks that it still fits the configuration, and
// otherwise opens a new one; then it keeps the socket in the store. While a
// socket is kept, the kernel goes on queueing into it between two processes,
// so a source whose socket is kept leaves it as it stands when it stops
// (still bound to its group, its file in place) for the next process to read.
// Implementations are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "core/result.h"

namespace evr {

class SocketStore {
 public:
  virtual ~SocketStore() = default;
  // The descriptor an earlier process left under name; an empty Fd when
  // there is none or it has been taken already.
  virtual Fd Take(std::string_view name) = 0;
  // Keeps the socket fd refers to under name, in place of whatever was kept
  // under that name before. True when it is kept; false when this process
  // has nowhere to keep it (then a stop releases the socket as usual).
  virtual bool Keep(std::string_view name, int fd) = 0;
  // Whether what is kept goes on past this process as things stand now (a
  // service manager holds it, or a hand-over to a new image is under way).
  // Asked by a source when it stops: when false, it releases its socket as
  // if it had never been kept.
  virtual bool KeepsPastExit() const { return true; }
  // Forgets what is kept under name (a socket that no longer fits the
  // configuration), so that no later process is given it.
  virtual void Drop(std::string_view name) = 0;
};

// Checks that fd is a unix socket of the given type (SOCK_DGRAM,
// SOCK_STREAM) bound at path, and that the file there is a socket with
// mode and is the very file fd was bound to (the kernel's record of the
// socket's file, by device and inode: another socket bound at the same path
// since has a file of its own): what a source asks of a kept socket before
// it takes it back. The error says what differs.
Error CheckUnixSocketAt(int fd, int type, const std::string& path, mode_t mode);

// The device and inode of the file a unix socket is bound to, as the
// kernel's socket diagnostics report it (sock_diag, UDIAG_SHOW_VFS), in
// stat's encoding; an error when the kernel cannot say.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};
Result<FileId> UnixSocketFile(int fd);

// Keeps nothing and has nothing to give: sources run without a hand-over.
SocketStore& NoSocketStore();

// The process's store, which the sources use unless given another: the one
// start-up installed (SetProcessSocketStore, before any task starts), else
// NoSocketStore(). The installed store must outlive every task.
SocketStore& ProcessSocketStore();
void SetProcessSocketStore(SocketStore* store);

}  // namespace evr
