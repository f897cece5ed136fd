// The service manager's file-descriptor store, as this process sees it.
// At start the manager passes the sockets kept by the process before
// (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID); Keep hands a socket to the
// manager (FDSTORE=1 with FDNAME= over NOTIFY_SOCKET), which holds a copy
// until the unit goes inactive for good, also across a crash. The same
// variables carry the kept sockets into a new image of this program on an
// in-place reload (HandOverEnvironment). Safe to use from any thread after
// FromEnvironment, which runs before any thread starts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/socket_store.h"
#include "systemd/sdnotify.h"

namespace evr::systemd {

// How many sockets the daemon keeps at most (the unit's
// FileDescriptorStoreMax= must allow this many).
inline constexpr int kMaxKeptSockets = 3;

class FdStore final : public SocketStore {
 public:
  // Errors of the notifications are passed to report (may be empty).
  using Reporter = std::function<void(const Error&)>;

  // Takes the descriptors passed to this process (only when LISTEN_PID names
  // it), marks them close-on-exec and removes the three variables from the
  // environment, so that no child sees them. Keeping is possible when
  // NOTIFY_SOCKET is set and FDSTORE (the size of the manager's store) has
  // room for kMaxKeptSockets.
  static std::unique_ptr<FdStore> FromEnvironment(Reporter report = {});

  Fd Take(std::string_view name) override;
  bool Keep(std::string_view name, int fd) override;
  void Drop(std::string_view name) override;

  // Closes the passed descriptors that no source will ask for (their names
  // are not in wanted) and drops them from the manager's store; returns
  // their names.
  std::vector<std::string> ReleaseUnwanted(const std::vector<std::string>& wanted);
  // The names of the descriptors passed in at start, in order.
  const std::vector<std::string>& Passed() const { return passed_names_; }
  // Whether this process can keep sockets (it has a service manager).
  bool CanKeep() const { return !notify_socket_.empty(); }

  // For an in-place reload: moves the kept sockets to descriptors 3, 4, ...
  // without close-on-exec and sets LISTEN_FDS, LISTEN_FDNAMES and
  // LISTEN_PID (this process: an exec keeps the PID) for the new image.
  // Other descriptors are left as they are. Call on the last thread, just
  // before the exec.
  Error HandOverEnvironment();

 private:
  FdStore() = default;
  Error notify(std::string_view state, int fd);

  std::string notify_socket_;  // constant after construction
  std::vector<std::string> passed_names_;
  Reporter report_;

  Mutex mu_;
  std::multimap<std::string, Fd, std::less<>> passed_ EVR_GUARDED_BY(mu_);  // not taken yet
  // Identity (device, inode) of each passed socket, by name; a socket kept
  // again under its own name is already in the manager's store.
  std::multimap<std::string, std::pair<uint64_t, uint64_t>, std::less<>> passed_ids_ EVR_GUARDED_BY(mu_);
  std::map<std::string, Fd, std::less<>> kept_ EVR_GUARDED_BY(mu_);  // our own copies, for a reload
};

}  // namespace evr::systemd
