#include "core/socket_store.h"

#include <atomic>

namespace evr {
namespace {

class None final : public SocketStore {
 public:
  Fd Take(std::string_view) override { return Fd(); }
  bool Keep(std::string_view, int) override { return false; }
  void Drop(std::string_view) override {}
};

std::atomic<SocketStore*> installed{nullptr};

}  // namespace

SocketStore& NoSocketStore() {
  static None none;
  return none;
}

SocketStore& ProcessSocketStore() {
  SocketStore* s = installed.load(std::memory_order_acquire);
  return s ? *s : NoSocketStore();
}

void SetProcessSocketStore(SocketStore* store) { installed.store(store, std::memory_order_release); }

}  // namespace evr
