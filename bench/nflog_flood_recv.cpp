// Receiving end of the kernel flood benchmark (bench/nflog_flood.sh).
//   nflog_flood_recv evr  GROUP SECONDS   the daemon's listener + routing into a
//                                         rule end that only counts (the whole
//                                         daemon: bench/nflog_attack.sh)
//   nflog_flood_recv bare GROUP SECONDS   same socket settings (buffer, numbered
//                                         packets), a receive loop
//                                         that only counts and discards messages
// Prints one line: mode, delivered packets, receive overruns (ENOBUFS).
#include <libnetfilter_log/libnetfilter_log.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nflog/nflog.h"

namespace {

// CPU seconds (user + system) this process used so far.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class CountingSink : public evr::nflog::PacketSink {
 public:
  void Begin() override {}
  void Count(const evr::nflog::Packet& p) override { ports_ += p.DestPort; }
  void End() override {}

 private:
  uint64_t ports_ = 0;
};

int runEvr(uint16_t group, int seconds) {
  using namespace evr::nflog;
  PacketConsumers in, out;
  in["flood"] = std::make_shared<CountingSink>();
  Counters counters;
  evr::Signal stop;
  auto l = New(100, group, 100, 100, PacketCallback(in, out, &counters), stop, &counters);
  if (!l.ok()) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.Raise();
  });
  evr::Error err = (*l)->Listen();
  timer.join();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  const RuleCounters& rc = counters.Rule(false, "flood");
  std::printf("mode=evr cpu_s=%.3f delivered=%llu queue_full=0 overruns=%llu\n", cpuSeconds(),
              static_cast<unsigned long long>(rc.Counted.load()), static_cast<unsigned long long>(counters.Overruns.load()));
  return 0;
}

int runBare(uint16_t group, int seconds) {
  nflog_handle* h = nflog_open();
  if (!h) return std::perror("nflog_open"), 1;
  int fd = nflog_fd(h);
  int size = evr::nflog::kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  nflog_g_handle* gh = nflog_bind_group(h, group);
  if (!gh || nflog_set_mode(gh, NFULNL_COPY_PACKET, 100) < 0 || nflog_set_timeout(gh, 100) < 0 ||
      nflog_set_qthresh(gh, 100) < 0 || nflog_set_flags(gh, NFULNL_CFG_F_SEQ) < 0) {
    return std::perror("nflog bind"), 1;
  }
  std::vector<char> buf(256 * 1024);
  uint64_t msgs = 0, overruns = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS) ++overruns;
      continue;
    }
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
      if (nlh->nlmsg_type == ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) ++msgs;
    }
  }
  nflog_unbind_group(gh);
  nflog_close(h);
  std::printf("mode=bare cpu_s=%.3f delivered=%llu queue_full=0 overruns=%llu\n", cpuSeconds(), static_cast<unsigned long long>(msgs),
              static_cast<unsigned long long>(overruns));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s evr|bare GROUP SECONDS\n", argv[0]);
    return 2;
  }
  uint16_t group = static_cast<uint16_t>(std::atoi(argv[2]));
  int seconds = std::atoi(argv[3]);
  return std::string(argv[1]) == "evr" ? runEvr(group, seconds) : runBare(group, seconds);
}
