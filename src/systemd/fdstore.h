// The service manager's file-descriptor store, as this process sees it.
// At start the manager passes the sockets kept by the process before
// (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID); Keep hands a socket to the
// manager (FDSTORE=1 with FDNAME= over NOTIFY_SOCKET), which holds a copy
// until the unit goes inactive for good, also across a crash. The same
// variables carry the kept sockets into a new image of this program on an
// in-place reload (HandOverEnvironment), with or without a manager. Safe to
// use from any thread after FromEnvironment, which runs before any thread
// starts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/result.h"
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

  // Marks every descriptor from 3 up close-on-exec (whatever the starter
  // left open, passed for us or not, never reaches a child), takes the
  // descriptors passed to this process (only when LISTEN_PID names it) and
  // removes the three variables from the environment, so that no child sees
  // them. Keeping with the manager is possible when NOTIFY_SOCKET is set and
  // the manager's store has room for kMaxKeptSockets: FDSTORE says its size
  // where the manager sets it, otherwise the unit's FileDescriptorStoreMax
  // is asked of the manager (store_size, see ManagerStoreSize).
  using StoreSize = std::function<Result<long>()>;
  static std::unique_ptr<FdStore> FromEnvironment(Reporter report = {}, StoreSize store_size = {});

  Fd Take(std::string_view name) override;
  // Holds a copy for a hand-over through exec in every case, and gives the
  // socket to the manager when there is one; false only when no copy could
  // be made.
  bool Keep(std::string_view name, int fd) override;
  void Drop(std::string_view name) override;
  // True with a manager that keeps the sockets, or once a hand-over to a
  // new image of this program is under way (SetHandingOver).
  bool KeepsPastExit() const override;
  // Called when a reload has been approved: the kept sockets go to the new
  // image through the exec, so the sources leave them as they stand.
  void SetHandingOver(bool on) { handing_over_.store(on); }

  // Closes the passed descriptors that no source will ask for (their names
  // are not in wanted) and drops them from the manager's store; returns
  // their names.
  std::vector<std::string> ReleaseUnwanted(const std::vector<std::string>& wanted);
  // The names of the descriptors passed in at start, in order.
  const std::vector<std::string>& Passed() const { return passed_names_; }
  // Whether the service manager keeps sockets for this process.
  bool CanKeep() const { return !notify_socket_.empty(); }
  // Why the manager keeps nothing although there is one (its store is too
  // small, or its size could not be learnt); empty otherwise. For the log.
  const std::string& NotKeptReason() const { return not_kept_; }

  // For an in-place reload: moves the kept sockets to descriptors 3, 4, ...
  // without close-on-exec and sets LISTEN_FDS, LISTEN_FDNAMES and
  // LISTEN_PID (this process: an exec keeps the PID) for the new image.
  // Other descriptors are left as they are. Call on the last thread, just
  // before the exec.
  Error HandOverEnvironment();

 private:
  FdStore() = default;
  Error notify(std::string_view state, int fd);

  // constant after construction
  std::string notify_socket_;
  std::string not_kept_;
  std::vector<std::string> passed_names_;
  Reporter report_;

  std::atomic<bool> handing_over_{false};

  Mutex mu_;
  std::multimap<std::string, Fd, std::less<>> passed_ EVR_GUARDED_BY(mu_);  // not taken yet
  // Identity (device, inode) of each passed socket, by name; a socket kept
  // again under its own name is already in the manager's store.
  std::multimap<std::string, std::pair<uint64_t, uint64_t>, std::less<>> passed_ids_ EVR_GUARDED_BY(mu_);
  std::map<std::string, Fd, std::less<>> kept_ EVR_GUARDED_BY(mu_);  // our own copies, for a reload
};

// The size of the manager's descriptor store for the unit this process runs
// in: FileDescriptorStoreMax of that unit, asked of the manager over the
// system bus (a manager too old to say it in FDSTORE). Bounded to a few
// seconds; an error when the bus or the manager cannot answer.
Result<long> ManagerStoreSize();

}  // namespace evr::systemd
