/*
 * Carries listening sockets over a restart or reload by way of systemd's descriptor store and the
 * LISTEN_* variables. FromEnvironment collects the descriptors passed in, Take gives them out by
 * name, and Keep registers a socket with the manager and holds a private copy. HandOverEnvironment
 * later lays those copies out for a new image of the program. The identity noted for a passed
 * socket stays behind after Take, which lets Keep see that the manager already has it. The maps
 * are shared under mu_.
 */
#include "systemd/fdstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace evr::systemd {
namespace {

// Numbers 0 to 2 are the standard streams. Reading the passed descriptors and laying them out
// again both count from here, so the two sides must agree.
constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// Strict on purpose: null, empty text, leading blanks and trailing characters all give false, so
// "3x" is not taken for 3. Negative numbers do parse, and callers check the range.
bool parseInt(const char* s, long& out) {
  if (!s || !*s) return false;
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && p == end;
}

// Empty names between colons are kept, because the position of a name selects its descriptor:
// "a::b" gives three entries, and b belongs to the third.
std::vector<std::string> splitNames(const char* s) {
  std::vector<std::string> out;
  if (!s) return out;
  std::string_view v(s);
  for (;;) {
    size_t colon = v.find(':');
    out.emplace_back(v.substr(0, colon));
    if (colon == std::string_view::npos) break;
    v.remove_prefix(colon + 1);
  }
  return out;
}

// Device and inode name the socket itself, so they stay equal across dup and across passing to
// another process, where the descriptor number may change. A failed fstat gives {0, 0}.
std::pair<uint64_t, uint64_t> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Every descriptor from first up close-on-exec: one system call where the
// kernel has it, else one by one from the process's descriptor list.
void closeOnExecFrom(int first) {
  // With this flag nothing is closed: the descriptors stay usable here and are only marked. A
  // kernel without the call or the flag returns an error, which leads to the loop below.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    long fd = 0;
    // The entries "." and ".." fail to parse and drop out here. The directory's own descriptor is
    // skipped because closedir ends it anyway.
    if (!parseInt(e->d_name, fd) || fd < first || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace

// Asks in two steps: the manager first names the unit this process belongs to, then that unit's
// property is read. Both calls block, each for up to 3 seconds, so a slow bus delays the caller.
Result<long> ManagerStoreSize() {
  constexpr uint64_t kBusTimeoutUsec = 3'000'000;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return Error::Errno("connect to the system bus", -r);
  std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> bus_guard(bus, sd_bus_flush_close_unref);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Shared exit for failures once the bus is open. The error text is built before
  // sd_bus_error_free, which releases the message it is copied from. The bus's own message is
  // preferred over the errno text.
  const auto failed = [&](const char* what, int rc) {
    Error e = err.message ? Error::New(fmt::format("{}: {}", what, err.message)) : Error::Errno(what, -rc);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return e;
  };
  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "GetUnitByPID");
  if (r < 0) return failed("GetUnitByPID", r);
  r = sd_bus_message_append(call, "u", static_cast<uint32_t>(::getpid()));
  // A failed append skips the call, but the request is released either way before the result is
  // checked.
  if (r >= 0) r = sd_bus_call(bus, call, kBusTimeoutUsec, &err, &reply);
  sd_bus_message_unref(call);
  if (r < 0) return failed("GetUnitByPID", r);
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  if (r < 0) return failed("GetUnitByPID", r);
  // The path points into the reply, so it has to be copied before the reply is released.
  const std::string unit = path;
  sd_bus_message_unref(reply);
  // Cleared because failed() releases reply too; a stale pointer would be released twice if the
  // second request fails.
  reply = nullptr;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.systemd1", unit.c_str(),
                                     "org.freedesktop.DBus.Properties", "Get");
  if (r < 0) return failed("FileDescriptorStoreMax", r);
  r = sd_bus_message_append(call, "ss", "org.freedesktop.systemd1.Service", "FileDescriptorStoreMax");
  if (r >= 0) r = sd_bus_call(bus, call, kBusTimeoutUsec, &err, &reply);
  sd_bus_message_unref(call);
  if (r < 0) return failed("FileDescriptorStoreMax", r);
  uint32_t max = 0;
  // The property arrives as a variant, and reading fails if it holds anything but an unsigned
  // 32-bit number.
  r = sd_bus_message_read(reply, "v", "u", &max);
  if (r < 0) return failed("FileDescriptorStoreMax", r);
  sd_bus_message_unref(reply);
  return static_cast<long>(max);
}

// Run this before other threads use the environment and before any child starts: it marks
// descriptors close-on-exec and removes the LISTEN_* variables. A second call would therefore find
// no passed sockets.
std::unique_ptr<FdStore> FdStore::FromEnvironment(Reporter report, StoreSize store_size) {
  std::unique_ptr<FdStore> s(new FdStore());
  s->report_ = std::move(report);
  // Whatever the starter left open is not for a child: descriptors passed
  // for another process (LISTEN_PID), beyond a malformed LISTEN_FDS, or
  // simply leaked. Those passed to us and used are handed on explicitly.
  closeOnExecFrom(kFirstPassedFd);
  // The manager keeps descriptors only where the unit allows it. Newer
  // managers say how many in FDSTORE; older ones are asked for the unit's
  // FileDescriptorStoreMax.
  const char* n = std::getenv("NOTIFY_SOCKET");
  // Without a notify socket there is no manager to ask, and not_kept_ stays empty since nothing
  // was refused.
  if (n && *n) {
    long room = 0;
    if (!parseInt(std::getenv("FDSTORE"), room)) {
      Result<long> asked = store_size ? store_size() : ManagerStoreSize();
      if (asked.ok()) {
        room = *asked;
      } else {
        s->not_kept_ = fmt::format("the size of the service manager's descriptor store is unknown ({})", asked.error());
      }
    }
    // All or nothing: with room for fewer than kMaxKeptSockets the store is not used at all, and
    // the reason is recorded. An earlier reason, such as a failed query, is not overwritten.
    if (room >= kMaxKeptSockets) {
      s->notify_socket_ = n;
    } else if (s->not_kept_.empty()) {
      s->not_kept_ = fmt::format("the service manager keeps at most {} descriptors for this service ({} needed)",
                                 room, kMaxKeptSockets);
    }
  }
  long pid = 0, count = 0;
  const bool ours = parseInt(std::getenv("LISTEN_PID"), pid) && pid == static_cast<long>(::getpid());
  // The upper bound keeps a wild count from driving a long loop and keeps the cast to int in
  // range.
  if (ours && parseInt(std::getenv("LISTEN_FDS"), count) && count > 0 && count < 4096) {
    std::vector<std::string> names = splitNames(std::getenv("LISTEN_FDNAMES"));
    MutexLock lk(s->mu_);
    for (long i = 0; i < count; ++i) {
      const int fd = kFirstPassedFd + static_cast<int>(i);
      if (::fcntl(fd, F_GETFD) < 0) continue;  // not open after all
      // Names match by position: with "a:b", descriptor 3 is a and 4 is b. A descriptor beyond the
      // end of the list is called "unknown".
      std::string name = static_cast<size_t>(i) < names.size() ? names[static_cast<size_t>(i)] : "unknown";
      s->passed_names_.push_back(name);
      s->passed_ids_.emplace(name, identity(fd));
      s->passed_.emplace(std::move(name), Fd(fd));
    }
  }
  // Meant for this process alone: a command it starts must not take them.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return s;
}

// Ownership moves to the caller, so ReleaseUnwanted no longer touches the socket. An unknown name
// gives an empty Fd. The entry in passed_ids_ is left for Keep.
Fd FdStore::Take(std::string_view name) {
  MutexLock lk(mu_);
  auto it = passed_.find(name);
  if (it == passed_.end()) return Fd();
  Fd fd = std::move(it->second);
  passed_.erase(it);
  return fd;
}

// A negative fd sends the text alone. Keep calls this with mu_ held, so the reporter runs under
// that lock there.
Error FdStore::notify(std::string_view state, int fd) {
  Error err = fd >= 0 ? SdNotifyWithFd(state, fd) : SdNotify(state);
  if (err && report_) report_(err);
  return err;
}

// The caller's descriptor stays its own; the store works on a duplicate. Without a usable manager
// this still succeeds, as the copy serves a reload.
bool FdStore::Keep(std::string_view name, int fd) {
  if (fd < 0) return false;
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    if (report_) report_(Error::Errno(fmt::format("keep socket {}: dup", name), errno));
    return false;
  }
  MutexLock lk(mu_);
  // Our own copy goes to a new image of this program on a reload, manager
  // or not.
  if (!CanKeep()) {
    kept_.insert_or_assign(std::string(name), std::move(copy));
    return true;
  }
  // The one socket passed in under this name, kept again: the manager holds
  // it already. Anything else replaces what it holds under the name.
  const auto id = identity(fd);
  // Exactly one entry must exist and match. If several sockets came in under the name, they are
  // all replaced by this one.
  const bool held = passed_ids_.count(name) == 1 && passed_ids_.find(name)->second == id;
  if (!held) {
    (void)notify(fmt::format("FDSTOREREMOVE=1\nFDNAME={}", name), -1);
    // The manager adds a descriptor to those of the same name, which is why the removal above has
    // to be sent first.
    if (notify(fmt::format("FDSTORE=1\nFDNAME={}", name), fd)) return false;
    // Leaves a single identity under the name, so keeping the same socket again sends nothing.
    passed_ids_.erase(std::string(name));
    passed_ids_.emplace(std::string(name), id);
  }
  kept_.insert_or_assign(std::string(name), std::move(copy));
  return true;
}

bool FdStore::KeepsPastExit() const { return CanKeep() || handing_over_.load(); }

// Closes only the store's copy, not the descriptor the caller gave to Keep. Forgetting the
// identity makes a later Keep register the socket anew.
void FdStore::Drop(std::string_view name) {
  {
    MutexLock lk(mu_);
    kept_.erase(std::string(name));
    passed_ids_.erase(std::string(name));
  }
  if (CanKeep()) (void)notify(fmt::format("FDSTOREREMOVE=1\nFDNAME={}", name), -1);
}

// Looks only at sockets nobody has taken yet, and returns the names it let go.
std::vector<std::string> FdStore::ReleaseUnwanted(const std::vector<std::string>& wanted) {
  std::vector<std::string> released;
  {
    MutexLock lk(mu_);
    for (auto it = passed_.begin(); it != passed_.end();) {
      bool want = false;
      for (const auto& w : wanted) want = want || w == it->first;
      if (want) {
        ++it;
        continue;
      }
      released.push_back(it->first);
      it = passed_.erase(it);  // closes our descriptor
    }
  }
  // Done after the lock is released, because Drop takes mu_ itself.
  for (const auto& name : released) Drop(name);
  return released;
}

// Meant to be followed directly by exec in this same process: LISTEN_PID is its own pid, which
// exec preserves and fork does not. dup2 replaces whatever is open at 3 and up, so other owners of
// those numbers lose their descriptors.
Error FdStore::HandOverEnvironment() {
  MutexLock lk(mu_);
  // Out of the way first: a kept copy may itself sit at 3, 4, ...
  std::vector<std::pair<std::string, int>> moved;
  for (auto& [name, fd] : kept_) {
    // Copies go to 64 or higher, clear of the targets: sockets kept at 4 and 3 could otherwise
    // overwrite each other while being placed at 3 and 4.
    const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 64);
    if (high < 0) return Error::Errno("hand over sockets: dup", errno);
    moved.emplace_back(name, high);
  }
  std::string names;
  int target = kFirstPassedFd;
  for (auto& [name, fd] : moved) {
    if (::dup2(fd, target) < 0) return Error::Errno("hand over sockets: dup2", errno);  // without close-on-exec
    ::close(fd);
    // Names are joined in the order the descriptors are placed, since the reader matches them by
    // position.
    if (!names.empty()) names += ':';
    names += name;
    ++target;
  }
  ::setenv("LISTEN_FDS", std::to_string(moved.size()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  return {};
}

}  // namespace evr::systemd
