#include "systemd/fdstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace evr::systemd {
namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

bool parseInt(const char* s, long& out) {
  if (!s || !*s) return false;
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && p == end;
}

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

std::pair<uint64_t, uint64_t> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::unique_ptr<FdStore> FdStore::FromEnvironment(Reporter report) {
  std::unique_ptr<FdStore> s(new FdStore());
  s->report_ = std::move(report);
  // The manager keeps descriptors only where the unit allows it: FDSTORE
  // says how many (newer managers set it; the unit does for older ones).
  long room = 0;
  const char* n = std::getenv("NOTIFY_SOCKET");
  if (n && parseInt(std::getenv("FDSTORE"), room) && room >= kMaxKeptSockets) s->notify_socket_ = n;
  long pid = 0, count = 0;
  const bool ours = parseInt(std::getenv("LISTEN_PID"), pid) && pid == static_cast<long>(::getpid());
  if (ours && parseInt(std::getenv("LISTEN_FDS"), count) && count > 0 && count < 4096) {
    std::vector<std::string> names = splitNames(std::getenv("LISTEN_FDNAMES"));
    MutexLock lk(s->mu_);
    for (long i = 0; i < count; ++i) {
      const int fd = kFirstPassedFd + static_cast<int>(i);
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) continue;  // not open after all
      (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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

Fd FdStore::Take(std::string_view name) {
  MutexLock lk(mu_);
  auto it = passed_.find(name);
  if (it == passed_.end()) return Fd();
  Fd fd = std::move(it->second);
  passed_.erase(it);
  return fd;
}

Error FdStore::notify(std::string_view state, int fd) {
  Error err = fd >= 0 ? SdNotifyWithFd(state, fd) : SdNotify(state);
  if (err && report_) report_(err);
  return err;
}

bool FdStore::Keep(std::string_view name, int fd) {
  if (!CanKeep() || fd < 0) return false;
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    if (report_) report_(Error::Errno(fmt::format("keep socket {}: dup", name), errno));
    return false;
  }
  MutexLock lk(mu_);
  // The one socket passed in under this name, kept again: the manager holds
  // it already. Anything else replaces what it holds under the name.
  const auto id = identity(fd);
  const bool held = passed_ids_.count(name) == 1 && passed_ids_.find(name)->second == id;
  if (!held) {
    (void)notify(fmt::format("FDSTOREREMOVE=1\nFDNAME={}", name), -1);
    if (notify(fmt::format("FDSTORE=1\nFDNAME={}", name), fd)) return false;
    passed_ids_.erase(std::string(name));
    passed_ids_.emplace(std::string(name), id);
  }
  kept_.insert_or_assign(std::string(name), std::move(copy));
  return true;
}

void FdStore::Drop(std::string_view name) {
  {
    MutexLock lk(mu_);
    kept_.erase(std::string(name));
    passed_ids_.erase(std::string(name));
  }
  if (CanKeep()) (void)notify(fmt::format("FDSTOREREMOVE=1\nFDNAME={}", name), -1);
}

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
  for (const auto& name : released) Drop(name);
  return released;
}

Error FdStore::HandOverEnvironment() {
  MutexLock lk(mu_);
  // Out of the way first: a kept copy may itself sit at 3, 4, ...
  std::vector<std::pair<std::string, int>> moved;
  for (auto& [name, fd] : kept_) {
    const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 64);
    if (high < 0) return Error::Errno("hand over sockets: dup", errno);
    moved.emplace_back(name, high);
  }
  std::string names;
  int target = kFirstPassedFd;
  for (auto& [name, fd] : moved) {
    if (::dup2(fd, target) < 0) return Error::Errno("hand over sockets: dup2", errno);  // without close-on-exec
    ::close(fd);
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
