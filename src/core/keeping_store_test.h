// Test helper: a socket store that keeps its sockets in this process, as
// the service manager's store does across two processes. Take gives a copy
// of the kept socket each time, so one test can play several processes.
#pragma once

#include <fcntl.h>

#include <map>
#include <string>
#include <string_view>

#include "core/socket_store.h"

namespace evr::testing {

class KeepingStore : public SocketStore {
 public:
  Fd Take(std::string_view name) override {
    auto it = kept_.find(std::string(name));
    return it == kept_.end() ? Fd() : Fd(::fcntl(it->second.get(), F_DUPFD_CLOEXEC, 0));
  }
  bool Keep(std::string_view name, int fd) override {
    kept_[std::string(name)] = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return true;
  }
  void Drop(std::string_view name) override { kept_.erase(std::string(name)); }
  // The store's own copy (as the manager watches it), or -1.
  int Held(std::string_view name) const {
    auto it = kept_.find(std::string(name));
    return it == kept_.end() ? -1 : it->second.get();
  }

 private:
  std::map<std::string, Fd> kept_;
};

}  // namespace evr::testing
