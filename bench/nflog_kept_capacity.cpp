// What a kept NFLOG socket holds while no process reads it, and the kernel
// memory that takes. In a private network namespace: a listener binds the
// group and stops (the socket stays bound in a store), COUNT packets are
// logged through lo, and the kernel's flush timeout is waited out; then the
// socket's memory is read (SO_MEMINFO) and a second listener takes it over
// and counts what waited and what the kernel dropped.
//   nflog_kept_capacity COUNT [RECEIVE_BUFFER_BYTES]
// Prints one line: logged, counted, overruns, the receive buffer as the
// kernel sizes it, the memory the queued packets took, bytes per packet.
// Needs root, nft and ip.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "core/socket_store.h"
#include "nflog/nflog.h"

namespace {

class Store : public evr::SocketStore {
 public:
  evr::Fd Take(std::string_view name) override {
    auto it = kept_.find(std::string(name));
    return it == kept_.end() ? evr::Fd() : evr::Fd(dup(it->second.get()));
  }
  bool Keep(std::string_view name, int fd) override {
    kept_[std::string(name)] = evr::Fd(dup(fd));
    return true;
  }
  void Drop(std::string_view name) override { kept_.erase(std::string(name)); }
  int Held() const { return kept_.empty() ? -1 : kept_.begin()->second.get(); }

 private:
  std::map<std::string, evr::Fd> kept_;
};

void send(uint32_t count) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5556);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  constexpr unsigned kBurst = 64;
  char payload[4] = {};
  iovec iov[kBurst];
  mmsghdr msgs[kBurst] = {};
  for (unsigned i = 0; i < kBurst; ++i) {
    iov[i] = {payload, sizeof payload};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (uint32_t sent = 0; sent < count;) {
    const int n = sendmmsg(s, msgs, std::min<uint32_t>(kBurst, count - sent), 0);
    if (n > 0) sent += static_cast<uint32_t>(n);
  }
  close(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: %s COUNT [RECEIVE_BUFFER_BYTES]\n", argv[0]), 2;
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) setenv(evr::nflog::kReceiveBufferEnv, argv[2], 1);
  if (unshare(CLONE_NEWNET) != 0) return std::perror("unshare"), 1;
  if (std::system("ip link set lo up && nft 'add table inet cap; add chain inet cap in { type filter hook input "
                  "priority 0; }; add rule inet cap in udp dport 5556 counter log prefix \"flood\" group 7'") != 0)
    return 1;
  Store store;
  {
    evr::Signal stop;
    stop.Raise();
    auto l = evr::nflog::New(100, 7, 100, 100, [](const evr::nflog::Attribute&) {}, stop, nullptr, store);
    if (!l.ok() || (*l)->Listen()) return std::fprintf(stderr, "first listener failed\n"), 1;
  }
  send(count);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the kernel's last batch
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  getsockopt(store.Held(), SOL_SOCKET, SO_MEMINFO, info, &len);

  std::atomic<uint64_t> counted{0};
  evr::nflog::Counters counters;
  evr::Signal stop;
  auto l = evr::nflog::New(100, 7, 100, 100, [&](const evr::nflog::Attribute&) { counted.fetch_add(1); }, stop,
                           &counters, store);
  if (!l.ok()) return 1;
  std::thread stopper([&] {
    while (counted.load() + counters.Overruns.load() < count)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.Raise();
  });
  const evr::Error err = (*l)->Listen();
  stopper.join();
  if (err) return std::fprintf(stderr, "%s\n", err.Message().c_str()), 1;
  const uint64_t queued = counted.load();
  std::printf("logged=%u counted=%llu overruns=%llu rcvbuf=%u queued_bytes=%u bytes_per_packet=%.0f\n", count,
              static_cast<unsigned long long>(queued), static_cast<unsigned long long>(counters.Overruns.load()),
              info[SK_MEMINFO_RCVBUF], info[SK_MEMINFO_RMEM_ALLOC],
              queued ? static_cast<double>(info[SK_MEMINFO_RMEM_ALLOC]) / static_cast<double>(queued) : 0.0);
  return 0;
}
