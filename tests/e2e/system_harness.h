// Helpers for whole-system tests: the test thread's own network namespace
// with a TUN device and an nftables ruleset that logs to NFLOG, raw IPv4/IPv6
// packets written into it, blocked-request datagrams, and the spool read back
// through the independent decoder (fgw_spool.py). Main test thread only: the
// namespace belongs to the thread that made it, and the daemon started from it
// inherits it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace evr::e2e {

using Bytes = std::vector<uint8_t>;
using OJson = nlohmann::ordered_json;

inline constexpr int kGroup = 7;
inline constexpr uid_t kOutUid = 4242;
inline constexpr gid_t kOutGid = 4343;

// Runs a shell command with its output kept in out (when given); exit status.
inline int Sh(const std::string& cmd, std::string* out = nullptr) {
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The test thread's private network namespace: loopback up, TUN "evr0" with
// 10.77.0.1/24 and fd77::1/64, and the ruleset
//   incoming on evr0: tcp dport {22,23,2222} -> "ssh", udp dport 53 and icmp -> "dns",
//                     udp dport 6000 -> "flood"
//   outgoing of uid kOutUid -> "cstl-outgoing-blocked"
// all logged to NFLOG group kGroup. Left (and so removed) by the destructor.
// With join, the namespace of that process (a systemd box's PID 1) is set up
// instead of a new one.
class NetNs {
 public:
  // Empty when ready, otherwise why the host cannot run it (a skip reason)
  // or what failed.
  std::string Setup(pid_t join = 0) {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "skip: no /dev/net/tun on this host";
    if (Sh("command -v nft && command -v ip") != 0) return "skip: nft or ip (nftables, iproute2) missing";
    orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (join > 0) {
      int fd = open(("/proc/" + std::to_string(join) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      if (!ok) return "cannot enter the network namespace of " + std::to_string(join);
    } else if (unshare(CLONE_NEWNET) != 0) {
      return "skip: cannot create a network namespace";
    }
    in_ = true;
    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "evr0");
    if (tun_ < 0 || ioctl(tun_, TUNSETIFF, &ifr) != 0) return "cannot create the TUN device";
    for (const char* cmd : {"ip link set lo up", "ip addr add 10.77.0.1/24 dev evr0",
                            "ip -6 addr add fd77::1/64 dev evr0 nodad", "ip link set evr0 up",
                            "ip route add default dev evr0", "ip -6 route add default dev evr0",
                            "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.evr0.rp_filter=0"}) {
      std::string out;
      if (Sh(cmd, &out) != 0) return std::string(cmd) + ": " + out;
    }
    const std::string g = std::to_string(kGroup);
    const std::string rules =
        "table inet evr_e2e {\n"
        " chain in {\n"
        "  type filter hook input priority 0; policy accept;\n"
        "  iifname \"evr0\" tcp dport { 22, 23, 2222 } log prefix \"ssh\" group " + g + "\n"
        "  iifname \"evr0\" udp dport 53 log prefix \"dns\" group " + g + "\n"
        "  iifname \"evr0\" meta l4proto icmp log prefix \"dns\" group " + g + "\n"
        "  iifname \"evr0\" udp dport 6000 log prefix \"flood\" group " + g + "\n"
        " }\n"
        " chain out {\n"
        "  type filter hook output priority 0; policy accept;\n"
        "  meta skuid " + std::to_string(kOutUid) + " log prefix \"cstl-outgoing-blocked\" group " + g + "\n"
        " }\n"
        "}\n";
    std::string out;
    if (Sh("printf '%s' '" + rules + "' | nft -f -", &out) != 0) return "nft rejected the rules: " + out;
    return "";
  }
  ~NetNs() {
    if (tun_ >= 0) close(tun_);
    if (in_) setns(orig_, CLONE_NEWNET);
    if (orig_ >= 0) close(orig_);
  }
  bool Inject(const Bytes& p) const { return write(tun_, p.data(), p.size()) == static_cast<ssize_t>(p.size()); }
  // What the TUN descriptor refers to now ("/dev/net/tun" while it is ours),
  // for failure messages.
  std::string TunTarget() const {
    char buf[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(tun_);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return "fd " + std::to_string(tun_) + " -> " + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(none)");
  }

 private:
  int orig_ = -1;
  int tun_ = -1;
  bool in_ = false;
};

namespace pkt {

inline uint16_t Csum(const uint8_t* b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(b[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}
inline void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }

// Transport header: TCP with flags (9 bits, NS highest), UDP, or an ICMP echo.
inline Bytes L4(uint8_t proto, uint16_t dport, uint16_t tcp_flags) {
  Bytes h(proto == IPPROTO_TCP ? 20 : 8, 0);
  if (proto == IPPROTO_ICMP) {
    h[0] = 8;
    Put16(&h[2], Csum(h.data(), h.size()));
    return h;
  }
  Put16(&h[0], 40000);
  Put16(&h[2], dport);
  if (proto == IPPROTO_TCP) {
    h[12] = static_cast<uint8_t>(0x50 | (tcp_flags >> 8));
    h[13] = static_cast<uint8_t>(tcp_flags);
    Put16(&h[14], 1024);
  } else {
    Put16(&h[4], 8);
  }
  return h;
}

// A packet from src (IPv4 dotted or IPv6 text) to the TUN's own address.
inline Bytes Make(const std::string& src, uint8_t proto, uint16_t dport = 0, uint16_t flags = 0) {
  Bytes t = L4(proto, dport, flags);
  Bytes p;
  if (src.find(':') == std::string::npos) {
    p.assign(20, 0);
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(20 + t.size()));
    p[8] = 64;
    p[9] = proto;
    inet_pton(AF_INET, src.c_str(), &p[12]);
    inet_pton(AF_INET, "10.77.0.1", &p[16]);
    Put16(&p[10], Csum(p.data(), 20));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    Put16(&p[4], static_cast<uint16_t>(t.size()));
    p[6] = proto;
    p[7] = 64;
    inet_pton(AF_INET6, src.c_str(), &p[8]);
    inet_pton(AF_INET6, "fd77::1", &p[24]);
  }
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

}  // namespace pkt

// Sends one UDP datagram to addr:port (routed out through evr0) from a child
// process running as uid/gid; true when it was sent.
inline bool SendUdpAs(uid_t uid, gid_t gid, const char* addr, uint16_t port) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, addr, &to.sin_addr);
    _exit(sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 2 ? 0 : 3);
  }
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Sends one datagram to a unix datagram socket; true when it was sent.
inline bool SendDatagram(const std::string& path, const std::string& text) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  bool ok = sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
            static_cast<ssize_t>(text.size());
  close(s);
  return ok;
}

// The spool directory as read by fgw_spool.py: one object per queue file.
// Fills err with the decoder's complaint when it fails.
inline std::vector<OJson> DecodeSpool(const std::string& dir, std::string* err) {
  std::string out;
  int rc = Sh(std::string("/usr/bin/python3 ") + EVR_E2E_DIR "/fgw_spool.py '" + dir + "'", &out);
  std::vector<OJson> files;
  if (rc != 0) {
    *err = "decoder exit " + std::to_string(rc) + ": " + out;
    return files;
  }
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) files.push_back(OJson::parse(line));
  }
  return files;
}

// Every record of the given method, each parsed as JSON, oldest file first.
inline std::vector<OJson> Records(const std::vector<OJson>& files, const std::string& method) {
  std::vector<OJson> recs;
  for (const auto& f : files) {
    if (f["method"] != method) continue;
    for (const auto& r : f["records"]) recs.push_back(OJson::parse(r.get<std::string>()));
  }
  return recs;
}

}  // namespace evr::e2e
