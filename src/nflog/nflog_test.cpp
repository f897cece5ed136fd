// Listener tests against the real kernel: each test moves its thread into a
// private network namespace, installs nftables rules that log to an NFLOG
// group there, and writes packets with chosen sources into a TUN device of
// that namespace. Nothing leaves the namespace; it goes away with the test.
#include "nflog/nflog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libnetfilter_log/linux_nfnetlink_log.h>
#include <linux/if_tun.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"
#include "core/batch_journal.h"
#include "nflog/netlink_testutil.h"
#include "nflog/sink_testutil.h"
#include "core/keeping_store_test.h"

namespace evr::nflog {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kGroup = 7;
constexpr uid_t kUid = 4242;
constexpr gid_t kGid = 4343;

// Info and above, as the daemon logs outside debug mode.
struct LogRecorder : logger::LineRecorder {
  LogRecorder() : logger::LineRecorder(logger::Level::Info) {}
};

// Scratch files of this test process (tests may run in parallel).
std::string scratch(const char* ext) { return "/tmp/evr-nflog-test-" + std::to_string(getpid()) + ext; }

int run(const std::string& cmd) {
  int rc = std::system(("{ " + cmd + "; } >" + scratch(".out") + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

uint16_t csum(const uint8_t* b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(b[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

void put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }

// Transport header: TCP with the given flags, or UDP.
Bytes l4(uint8_t proto, uint16_t dport, uint16_t tcp_flags) {
  Bytes h(proto == IPPROTO_TCP ? 20 : 8, 0);
  put16(&h[0], 40000);
  put16(&h[2], dport);
  if (proto == IPPROTO_TCP) {
    h[12] = static_cast<uint8_t>(0x50 | (tcp_flags >> 8));
    h[13] = static_cast<uint8_t>(tcp_flags);
    put16(&h[14], 1024);
  } else {
    put16(&h[4], 8);
  }
  return h;
}

Bytes v4(std::array<uint8_t, 4> src, uint8_t proto, uint16_t dport, uint16_t flags = 0) {
  Bytes t = l4(proto, dport, flags);
  Bytes p(20, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(20 + t.size()));
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;  // 10.77.0.1, the TUN address
  put16(&p[10], csum(p.data(), 20));
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

Bytes v6(uint8_t last, uint8_t proto, uint16_t dport, uint16_t flags = 0) {
  Bytes t = l4(proto, dport, flags);
  Bytes p(40, 0);
  p[0] = 0x60;
  put16(&p[4], static_cast<uint16_t>(t.size()));
  p[6] = proto;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = last;  // 2001:db8::<last>
  p[24] = 0xfd, p[25] = 0x77, p[39] = 1;                                 // fd77::1
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

class KernelTest : public ::testing::Test {
 protected:
  // A listener that starts and stops at once, leaving its socket bound in
  // store for the next one, as a process that ends does.
  void ListenOnceInto(evr::testing::KeepingStore& store) {
    Signal stop;
    stop.Raise();
    auto l = New(100, kGroup, 100, 100, [](const Attribute&) {}, stop, nullptr, store);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    ASSERT_TRUE((*l)->Listen().ok());
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, nftables and NFLOG binding";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
    if (run("command -v nft && command -v ip") != 0) GTEST_SKIP() << "nft or ip (nftables, iproute2) missing";
    orig_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns_, 0);
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace: " << strerror(errno);
    in_ns_ = true;

    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_, 0) << strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "evr0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun_, TUNSETIFF, &ifr), 0) << strerror(errno);

    for (const char* cmd : {"ip link set lo up", "ip addr add 10.77.0.1/24 dev evr0",
                            "ip -6 addr add fd77::1/64 dev evr0 nodad", "ip link set evr0 up",
                            "ip route add default dev evr0", "ip -6 route add default dev evr0",
                            "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.evr0.rp_filter=0"}) {
      ASSERT_EQ(run(cmd), 0) << cmd;
    }
    const std::string g = std::to_string(kGroup);
    const std::string rules =
        "table inet evrtest {\n"
        " chain in {\n"
        "  type filter hook input priority 0; policy accept;\n"
        "  iifname \"evr0\" tcp dport 443 log prefix \"ssh\" group " + g + "\n"
        "  iifname \"evr0\" udp dport 53 log prefix \"web\" group " + g + "\n"
        "  iifname \"evr0\" tcp dport 8443 log prefix \"web\" group " + g + "\n"
        "  iifname \"evr0\" udp dport 9999 log prefix \"no-such-rule\" group " + g + "\n"
        "  iifname \"evr0\" udp dport 6000-6001 log prefix \"flood\" group " + g + "\n"
        "  iifname \"lo\" udp dport 5555 log prefix \"ssh\" group " + g + "\n"
        "  iifname \"lo\" udp dport 5556 counter log prefix \"flood\" group " + g + "\n"
        " }\n"
        " chain out {\n"
        "  type filter hook output priority 0; policy accept;\n"
        "  meta skuid " + std::to_string(kUid) + " log prefix \"outgoing\" group " + g + "\n"
        " }\n"
        "}\n";
    FILE* f = std::fopen(scratch(".nft").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(rules.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(run("nft -f " + scratch(".nft")), 0) << "nft rejected the rules";

    rec_ = std::make_shared<LogRecorder>();
    logger::SetS(std::make_shared<logger::Logger>(rec_, logger::LoggerOptions{}));
    for (const char* n : {"ssh", "web"}) packets_[n] = sinks_[n] = std::make_shared<RecordingSink>();
    outgoing_["outgoing"] = sinks_["outgoing"] = std::make_shared<RecordingSink>();
  }

  void TearDown() override {
    (void)StopTask();  // a test that wants the result has stopped the task itself
    if (tun_ >= 0) close(tun_);
    if (in_ns_) {
      // Back to the original namespace; the private one is gone once nothing
      // refers to it any more.
      EXPECT_EQ(setns(orig_ns_, CLONE_NEWNET), 0);
    }
    if (orig_ns_ >= 0) close(orig_ns_);
    std::remove(scratch(".out").c_str());
    std::remove(scratch(".nft").c_str());
  }

  void Inject(const Bytes& p) {
    ASSERT_EQ(write(tun_, p.data(), p.size()), static_cast<ssize_t>(p.size())) << strerror(errno);
  }

  // Sends one UDP datagram to addr:port from a process running as uid/gid.
  void SendAs(uid_t uid, gid_t gid, const char* addr, uint16_t port) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, addr, &to.sin_addr);
      _exit(sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 2 ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "sender exit " << st;
  }

  // Waits (the kernel flushes its batch within a second) for n packets.
  std::vector<Packet> Take(const std::string& rule, size_t n) {
    RecordingSink& s = *sinks_[rule];
    for (int i = 0; i < 500 && s.Size() < n; ++i) std::this_thread::sleep_for(10ms);
    return s.Take();
  }

  // Runs the firewall-log task on a thread of its own until StopTask (at the
  // latest at the end of the test); the group is bound once the task has
  // logged "nflog listening".
  void StartTask() {
    task_ = std::thread([this] { result_ = RunFirewallLogTask(kGroup, packets_, outgoing_, stop_, counters_); });
    for (int i = 0; i < 500 && rec_->Lines().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rec_->Lines(), std::vector<std::string>{"INFO nflog listening"});
  }
  // Waits until a listener has logged "nflog listening" since the last Clear.
  bool WaitListening() {
    for (int i = 0; i < 1000; ++i) {
      const auto lines = rec_->Lines();
      if (std::find(lines.begin(), lines.end(), "INFO nflog listening") != lines.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What the kernel logged to the "flood" rule so far (its counter).
  uint64_t FloodLogged() {
    if (run("nft list chain inet evrtest in") != 0) return 0;
    std::ifstream f(scratch(".out"));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("dport 5556 counter packets ([0-9]+)"))) return 0;
    return std::stoull(m[1]);
  }
  bool HasLine(const std::string& part) {
    for (const auto& line : rec_->Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  Error StopTask() {
    stop_.Raise();
    if (task_.joinable()) task_.join();
    return result_;
  }

  Counters counters_;
  Signal stop_;
  Error result_ = Error::New("task did not return");
  std::thread task_;
  int orig_ns_ = -1;
  bool in_ns_ = false;
  int tun_ = -1;
  std::shared_ptr<LogRecorder> rec_;
  PacketConsumers packets_, outgoing_;
  std::map<std::string, std::shared_ptr<RecordingSink>> sinks_;
};

TEST_F(KernelTest, LoggedPacketsReachTheirRules) {
  ASSERT_NO_FATAL_FAILURE(StartTask());

  Inject(v4({192, 0, 2, 7}, IPPROTO_TCP, 443, 0x002));            // ssh: SYN
  Inject(v4({198, 51, 100, 20}, IPPROTO_TCP, 443, 0x100 | 0x011));  // ssh: NS, ACK, FIN
  Inject(v4({198, 51, 100, 21}, IPPROTO_UDP, 53));                // web
  Inject(v6(7, IPPROTO_TCP, 8443, 0x002));                         // web over IPv6
  Inject(v4({203, 0, 113, 1}, IPPROTO_UDP, 9999));                // logged under a prefix with no rule
  SendAs(0, 0, "127.0.0.1", 5555);                                 // incoming on lo from 127.0.0.1: dropped
  SendAs(kUid, kGid, "10.77.0.2", 7777);                           // outgoing, owned by uid/gid
  SendAs(kUid, kGid, "127.0.0.1", 7778);                           // outgoing from loopback: kept

  auto ssh = Take("ssh", 2);
  ASSERT_EQ(ssh.size(), 2u);
  EXPECT_EQ(ssh[0].Source.ToString(), "192.0.2.7");
  EXPECT_EQ(ssh[0].Source.len, 16);
  EXPECT_EQ(ssh[0].Protocol, IPPROTO_TCP);
  EXPECT_EQ(ssh[0].DestPort, 443);
  EXPECT_EQ(ssh[0].Flags.v, 0x002);
  EXPECT_EQ(ssh[0].UID, 0u);  // incoming packets have no local owner
  EXPECT_EQ(ssh[1].Source.ToString(), "198.51.100.20");
  EXPECT_EQ(ssh[1].Flags.v, 0x111);

  auto web = Take("web", 2);
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0].Source.ToString(), "198.51.100.21");
  EXPECT_EQ(web[0].Protocol, IPPROTO_UDP);
  EXPECT_EQ(web[0].DestPort, 53);
  EXPECT_EQ(web[1].Source.ToString(), "2001:db8::7");
  EXPECT_EQ(web[1].Protocol, IPPROTO_TCP);
  EXPECT_EQ(web[1].DestPort, 8443);
  EXPECT_TRUE(web[1].Flags.Syn());

  auto out = Take("outgoing", 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Source.ToString(), "10.77.0.1");
  EXPECT_EQ(out[0].Protocol, IPPROTO_UDP);
  EXPECT_EQ(out[0].DestPort, 7777);
  EXPECT_EQ(out[0].UID, kUid);
  EXPECT_EQ(out[0].GID, kGid);
  EXPECT_EQ(out[1].Source.ToString(), "127.0.0.1");
  EXPECT_EQ(out[1].DestPort, 7778);
  EXPECT_EQ(out[1].UID, kUid);

  // Everything the kernel logged has been delivered by now (same batches),
  // and every batch has been closed.
  EXPECT_EQ(sinks_["ssh"]->Size(), 0u) << "the loopback packet must not be counted";
  for (auto& [name, s] : sinks_) {
    EXPECT_FALSE(s->Misused()) << name;
    EXPECT_FALSE(s->Open()) << name;
  }
  for (int i = 0; i < 100 && counters_.Unrouted.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counters_.Rule(false, "ssh").Loopback.load(), 1u);
  EXPECT_EQ(counters_.Unrouted.load(), 1u);
  EXPECT_EQ(counters_.Rule(false, "ssh").Counted.load(), 2u);
  EXPECT_EQ(counters_.Overruns.load(), 0u);

  Error result = StopTask();
  EXPECT_TRUE(result.ok()) << result.Message();
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{
                               "INFO nflog listening",
                               "WARN nflog: log prefix \"no-such-rule\" names no rule; its packets are dropped",
                               "INFO nflog listening stopped"}));
}

// A process killed in the middle of a kernel batch leaves it in the batch
// journal, the packets it had counted marked: the next listener counts the
// others before it reads anything new, and only those. Later batches go
// through the journal too and leave it empty.
TEST_F(KernelTest, TheRestOfABatchTheProcessBeforeWasCountingIsCounted) {
  std::vector<uint8_t> buf(256 * 1024);
  uint32_t len = 0;
  std::vector<uint64_t> bits(128);
  BatchJournal journal(buf.data(), buf.size(), &len, bits.data(), 128 * 64);
  Bytes d;
  for (uint8_t i = 1; i <= 3; ++i) {
    const Bytes m = nltest::message(nltest::kPacketType, kGroup,
                                    {nltest::str(NFULA_PREFIX, std::string("ssh", 4)),
                                     {NFULA_PAYLOAD, v4({192, 0, 2, i}, IPPROTO_TCP, 22, 0x002)}});
    d.insert(d.end(), m.begin(), m.end());
  }
  std::copy(d.begin(), d.end(), buf.begin());
  journal.Begin(d.size());
  journal.Applied(1);  // the second packet was counted before the kill
  SetProcessBatchJournal(&journal);
  struct Uninstall {
    ~Uninstall() { SetProcessBatchJournal(nullptr); }
  } uninstall;

  task_ = std::thread([this] { result_ = RunFirewallLogTask(kGroup, packets_, outgoing_, stop_, counters_); });
  ASSERT_TRUE(WaitListening());
  auto ssh = Take("ssh", 2);
  ASSERT_EQ(ssh.size(), 2u);
  EXPECT_EQ(ssh[0].Source.ToString(), "192.0.2.1");
  EXPECT_EQ(ssh[1].Source.ToString(), "192.0.2.3");
  EXPECT_EQ(len, 0u) << "a batch counted to its end leaves the journal";
  EXPECT_TRUE(HasLine("nflog: counting the rest of the kernel batch the process before was counting"));

  Inject(v4({198, 51, 100, 5}, IPPROTO_TCP, 443, 0x002));
  ssh = Take("ssh", 1);
  ASSERT_EQ(ssh.size(), 1u);
  EXPECT_EQ(ssh[0].Source.ToString(), "198.51.100.5");
  EXPECT_EQ(ssh[0].Index, 0u) << "the first packet of its batch";
  EXPECT_TRUE(StopTask().ok());
  EXPECT_EQ(len, 0u);
}

TEST_F(KernelTest, StopBeforeAnyPacket) {
  Signal stop;
  stop.Raise();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunFirewallLogTask(kGroup, packets_, outgoing_, stop).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{"INFO nflog listening", "INFO nflog listening stopped"}));
}

TEST_F(KernelTest, GroupAlreadyBoundIsAStartError) {
  Signal stop;
  auto first = New(100, kGroup, 100, 100, [](const Attribute&) {}, stop);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::thread holder([&] { EXPECT_TRUE((*first)->Listen().ok()); });
  for (int i = 0; i < 500 && rec_->Lines().empty(); ++i) std::this_thread::sleep_for(10ms);

  Signal never;
  Error err = RunFirewallLogTask(kGroup, packets_, outgoing_, never);
  EXPECT_EQ(err.Message().rfind("failed to start NFLOG listener: error while registering nflog: bind group 7: ", 0),
            0u)
      << err.Message();
  stop.Raise();
  holder.join();
}

// A restarted daemon binds its group while logged packets keep coming: the
// kernel delivers them as soon as the group is bound, between the answers to
// the configuration requests that follow. Start-up must get through that.
TEST_F(KernelTest, StartsWhileAFloodIsRunning) {
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5556);
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);  // local: through lo
    char payload[16] = "flood";
    std::vector<iovec> iov(64, iovec{payload, sizeof payload});
    std::vector<mmsghdr> msgs(64);
    for (size_t i = 0; i < msgs.size(); ++i) {
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (flooding.load()) (void)sendmmsg(s, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    close(s);
  });
  // The flood is counted by a rule of its own here: whatever the library
  // reads while it configures and unbinds the group must leave no rule
  // locked behind.
  packets_["flood"] = sinks_["flood"] = std::make_shared<RecordingSink>();
  for (int round = 0; round < 40; ++round) {
    Counters counters;
    Signal stop;
    std::thread stopper([&] {
      for (int i = 0; i < 300 && counters.Rule(false, "flood").Counted.load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
      stop.Raise();
    });
    Error err = RunFirewallLogTask(kGroup, packets_, outgoing_, stop, counters);
    stopper.join();
    EXPECT_TRUE(err.ok()) << "round " << round << ": " << err.Message();
    EXPECT_GT(counters.Rule(false, "flood").Counted.load(), 0u) << "round " << round;
    EXPECT_FALSE(sinks_["flood"]->Open()) << "round " << round << ": a rule was left locked";
    EXPECT_FALSE(sinks_["flood"]->Misused()) << "round " << round;
    (void)sinks_["flood"]->Take();
  }
  flooding = false;
  flood.join();
}

// Sends UDP datagrams through lo to the "flood" rule (port 5556), each
// carrying its sequence number (from first on) as its first four payload
// bytes: count of them, or without end until stop when count is 0.
uint32_t sendNumbered(uint32_t first, uint32_t count, const std::atomic<bool>* stop = nullptr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5556);
  inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
  // Up to 64 datagrams per system call: fast enough that the kernel has
  // batches to deliver while a listener configures its group.
  constexpr unsigned kBurst = 64;
  uint32_t nums[kBurst];
  iovec iov[kBurst];
  mmsghdr msgs[kBurst] = {};
  for (unsigned i = 0; i < kBurst; ++i) {
    iov[i] = {&nums[i], sizeof nums[i]};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  uint32_t seq = first;
  while (count == 0 ? !stop->load() : seq < first + count) {
    const unsigned n = count == 0 ? kBurst : std::min<uint32_t>(kBurst, first + count - seq);
    for (unsigned i = 0; i < n; ++i) nums[i] = htonl(seq + i);
    const int sent = sendmmsg(s, msgs, n, 0);
    if (sent > 0) seq += static_cast<uint32_t>(sent);
  }
  close(s);
  return seq;
}

// The sequence numbers of the numbered packets a listener delivered.
struct Numbered {
  std::mutex mu;
  std::vector<uint32_t> seqs;
  Callback callback() {
    return [this](const Attribute& a) {
      if (a.Prefix != "flood" || a.Payload.size() < 32) return;
      uint32_t v;
      std::memcpy(&v, a.Payload.data() + 28, sizeof v);  // IPv4 and UDP headers, then the number
      std::lock_guard lk(mu);
      seqs.push_back(ntohl(v));
    };
  }
  // "" when the numbers run on without a gap, else where the first gap is.
  std::string Gap() {
    std::lock_guard lk(mu);
    for (size_t i = 1; i < seqs.size(); ++i) {
      if (seqs[i] != seqs[i - 1] + 1)
        return "after " + std::to_string(seqs[i - 1]) + " came " + std::to_string(seqs[i]) + " (packet " +
               std::to_string(i) + " of " + std::to_string(seqs.size()) + ")";
    }
    return "";
  }
};

using evr::testing::KeepingStore;

// Sets the receive buffer setting for the life of the object.
struct ReceiveBuffer {
  explicit ReceiveBuffer(const char* bytes) { setenv(kReceiveBufferEnv, bytes, 1); }
  ~ReceiveBuffer() { unsetenv(kReceiveBufferEnv); }
};

// A stop counts everything logged before it: the packets queued in the
// socket and the kernel's pending batch (here the last 50 of 250, held back
// by the queue threshold of 100 for up to a second), whether the socket is
// then unbound or kept bound for a next process that may never come.
TEST_F(KernelTest, AStopCountsEverythingLoggedBeforeIt) {
  KeepingStore keeping;
  const struct {
    const char* name;
    SocketStore* store;
  } cases[] = {{"not kept", &NoSocketStore()}, {"kept", &keeping}};
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      Numbered got;
      Signal stop;
      rec_->Clear();
      auto l = New(100, kGroup, 100, 100, got.callback(), stop, nullptr, *c.store);
      ASSERT_TRUE(l.ok()) << l.error().Message();
      std::thread listen([&] { EXPECT_TRUE((*l)->Listen().ok()); });
      ASSERT_TRUE(WaitListening());
      sendNumbered(1000, 250);
      stop.Raise();
      listen.join();
      std::lock_guard lk(got.mu);
      ASSERT_EQ(got.seqs.size(), 250u) << c.name << ", round " << round;
      EXPECT_EQ(got.seqs.front(), 1000u);
      EXPECT_EQ(got.seqs.back(), 1249u);
    }
  }
}


// A kept socket across two listeners amid a flood: the first stops reading,
// the kernel goes on queueing into the kept socket, and the second takes it
// over still bound, reading what queued meanwhile (also ahead of the answer
// to its configuration request). Together they see every packet once.
TEST_F(KernelTest, AKeptSocketHandsOverAmidAFloodWithoutLossOrRepeat) {
  std::atomic<bool> stop_flood{false};
  std::thread flood([&] { sendNumbered(0, 0, &stop_flood); });
  KeepingStore store;
  Numbered got;
  Counters counters;
  for (int run = 0; run < 3; ++run) {
    Signal stop;
    auto l = New(100, kGroup, 100, 100, got.callback(), stop, &counters, store);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.Raise();
    });
    Error err = (*l)->Listen();
    stopper.join();
    ASSERT_TRUE(err.ok()) << "run " << run << ": " << err.Message();
    EXPECT_EQ((*l)->Resumed(), run > 0) << "run " << run;
    // Nobody reads now; the kernel queues into the kept socket.
    std::this_thread::sleep_for(20ms);
  }
  stop_flood = true;
  flood.join();
  EXPECT_EQ(counters.Resumed.load(), 2u);
  ASSERT_EQ(counters.Overruns.load(), 0u) << "a full buffer lost batches: the check below would prove nothing";
  EXPECT_GT(got.seqs.size(), 1000u);
  EXPECT_EQ(got.Gap(), "");
  size_t took = 0;
  const std::regex took_line("INFO nflog: took over the stored socket of group " + std::to_string(kGroup) +
                             ": [1-9][0-9]* packets were waiting in it \\(0 messages dropped by the kernel so far\\)");
  for (const auto& line : rec_->Lines()) took += std::regex_match(line, took_line);
  EXPECT_EQ(took, 2u) << "each take-over counts the packets that waited";
}

// A fault on the receiving thread (in the routing, say) goes through the
// process's fault capture like one of a task, instead of ending the process
// unreported.
TEST_F(KernelTest, AFaultOnTheReceivingThreadGoesThroughFaultCapture) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetFaultHandler([](std::exception_ptr f) {
      try {
        std::rethrow_exception(f);
      } catch (const Fault& e) {
        _exit(std::string(e.what()) == "routing broke" ? 7 : 8);
      } catch (...) {
        _exit(9);
      }
    });
    Signal stop;
    auto l = New(100, kGroup, 100, 100, [](const Attribute&) { throw Fault("routing broke"); }, stop);
    if (!l.ok()) _exit(10);
    std::thread listen([&] { (void)(*l)->Listen(); });
    std::this_thread::sleep_for(300ms);
    Inject(v4({192, 0, 2, 7}, IPPROTO_TCP, 443, 0x002));
    std::this_thread::sleep_for(3s);
    _exit(11);  // the fault never came
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

// A kept socket that nobody reads fills up while the kernel goes on logging:
// the overflow must not mark the socket with an error, or a service manager
// that polls its store would drop it (and the group with it). The next
// listener takes it over, still bound, and says what the kernel dropped.
TEST_F(KernelTest, AKeptSocketThatOverflowsStaysUsable) {
  const ReceiveBuffer small("4194304");
  KeepingStore store;
  ASSERT_NO_FATAL_FAILURE(ListenOnceInto(store));
  const int held = store.Held(kStoreName);
  ASSERT_GE(held, 0);
  // Far more than the 4 MiB buffer holds.
  sendNumbered(0, 300000);
  pollfd p{held, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(p.revents & (POLLERR | POLLHUP), 0) << "revents " << p.revents;

  Numbered got;
  Signal stop;
  auto l = New(100, kGroup, 100, 100, got.callback(), stop, nullptr, store);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.Raise();
  });
  ASSERT_TRUE((*l)->Listen().ok());
  stopper.join();
  EXPECT_TRUE((*l)->Resumed());
  EXPECT_GT(got.seqs.size(), 1000u) << "what the buffer held was not read";
  bool said = false;
  const std::regex took("INFO nflog: took over the stored socket of group [0-9]+: [0-9]+ packets were waiting in it "
                        "\\([1-9][0-9]* messages dropped by the kernel so far\\)");
  for (const auto& line : rec_->Lines()) said = said || std::regex_match(line, took);
  EXPECT_TRUE(said) << "the kernel's drops were not reported";
}

// The NFLOG socket of this process, found among its descriptors.
int netfilterSocket() {
  for (int fd = 3; fd < 1024; ++fd) {
    int domain = 0, proto = -1;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) continue;
    len = sizeof proto;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == NETLINK_NETFILTER) return fd;
  }
  return -1;
}

// When the socket fails for good while listening, the task ends with the
// error, so that the restart runner opens a new one, instead of waiting
// deaf for the stop signal.
TEST_F(KernelTest, DeadSocketEndsTheTaskWithAnError) {
  Signal stop;
  std::atomic<bool> returned{false};
  Error result;
  std::thread task([&] {
    result = RunFirewallLogTask(kGroup, packets_, outgoing_, stop);
    returned = true;
  });
  for (int i = 0; i < 500 && rec_->Lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rec_->Lines(), std::vector<std::string>{"INFO nflog listening"});
  const int fd = netfilterSocket();
  ASSERT_GE(fd, 0);
  // Put a non-socket in the socket's place; the next wake-up of the
  // receiving thread (a logged packet) then finds it gone.
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ASSERT_EQ(dup2(devnull, fd), fd);
  close(devnull);
  Inject(v4({192, 0, 2, 9}, IPPROTO_TCP, 443, 0x002));
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
  const bool ended_by_itself = returned.load();
  stop.Raise();
  task.join();
  EXPECT_TRUE(ended_by_itself) << "the task kept waiting on a dead socket";
  EXPECT_EQ(result.Message(), "failed to start NFLOG listener: netlink receive: Socket operation on non-socket");
  EXPECT_EQ(rec_->Lines().back(), "INFO nflog listening stopped");
}

// The netlink ports of NETLINK_NETFILTER sockets in this network namespace.
std::vector<uint32_t> netfilterPorts() {
  std::ifstream f("/proc/self/net/netlink");
  std::string line;
  std::getline(f, line);  // column names
  std::vector<uint32_t> ports;
  std::string sk;
  int eth = 0;
  uint32_t port = 0;
  while (f >> sk >> eth >> port && std::getline(f, line))
    if (eth == NETLINK_NETFILTER) ports.push_back(port);
  return ports;
}

// Any local process may send to the listener's netlink port: a forged packet
// message is dropped with an error, and what the kernel logs is still counted.
TEST_F(KernelTest, MessagesNotFromTheKernelAreDropped) {
  ASSERT_NO_FATAL_FAILURE(StartTask());

  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  ASSERT_GE(s, 0) << strerror(errno);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  socklen_t len = sizeof self;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&self), &len), 0);
  const Bytes forged = nltest::message(nltest::kPacketType, kGroup,
                                       {nltest::str(NFULA_PREFIX, std::string("ssh", 4)),
                                        {NFULA_PAYLOAD, v4({192, 0, 2, 66}, IPPROTO_TCP, 22, 0x002)}});
  int sent = 0;
  for (uint32_t port : netfilterPorts()) {
    if (port == self.nl_pid) continue;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    if (sendto(s, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(forged.size()))
      ++sent;
  }
  close(s);
  ASSERT_GT(sent, 0) << "no listener port to send to";

  Inject(v4({192, 0, 2, 9}, IPPROTO_TCP, 443, 0x002));  // logged by the kernel, after the forged one
  auto ssh = Take("ssh", 1);
  ASSERT_EQ(ssh.size(), 1u);
  EXPECT_EQ(ssh[0].Source.ToString(), "192.0.2.9");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sinks_["ssh"]->Size(), 0u) << "the forged message was counted";
  EXPECT_EQ(counters_.Rule(false, "ssh").Counted.load(), 1u);
  Error result = StopTask();
  EXPECT_TRUE(result.ok()) << result.Message();
  const std::string want = "ERROR Error while processing nflog: netlink receive: dropped a message from port " +
                           std::to_string(self.nl_pid) + ": packets come only from the kernel";
  const auto lines = rec_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing: " << want;
}

// With the receiving thread held up, a flood overruns the socket buffer; the
// overrun is logged and counted and reception goes on afterwards.
TEST_F(KernelTest, OverrunIsLoggedCountedAndSurvived) {
  const ReceiveBuffer small("4194304");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<uint64_t> seen{0}, after{0};
  Counters counters;
  Signal stop;
  auto l = New(100, kGroup, 100, 100,
               [&](const Attribute& a) {
                 if (seen.fetch_add(1) == 0) {
                   std::unique_lock lk(mu);
                   cv.wait(lk, [&] { return release; });
                 }
                 if (a.Payload.size() >= 24 && a.Payload[22] == 0x17 && a.Payload[23] == 0x71) after.fetch_add(1);
               },
               stop, &counters);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::thread listen([&] { EXPECT_TRUE((*l)->Listen().ok()); });
  for (int i = 0; i < 500 && rec_->Lines().empty(); ++i) std::this_thread::sleep_for(10ms);

  Bytes p = v4({192, 0, 2, 50}, IPPROTO_UDP, 6000);
  Inject(p);
  for (int i = 0; i < 300 && seen.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen.load(), 1u) << "first packet never arrived";
  for (int i = 0; i < 200000 && counters.Overruns.load() == 0; ++i) {
    Inject(p);
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && counters.Overruns.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(counters.Overruns.load(), 0u);
  EXPECT_EQ((*l)->Overruns(), counters.Overruns.load());

  Inject(v4({192, 0, 2, 51}, IPPROTO_UDP, 6001));  // 6001 = 0x1771
  for (int i = 0; i < 500 && after.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(after.load(), 1u) << "reception did not go on after the overrun";
  stop.Raise();
  listen.join();
  bool logged = false;
  for (const auto& line : rec_->Lines()) {
    if (line == "ERROR Error while processing nflog: netlink receive: No buffer space available") logged = true;
  }
  EXPECT_TRUE(logged);
}

// An IPv4 fragment as the wire has it: flags and offset (bytes 6-7) as
// given, body as given.
Bytes v4fragment(std::array<uint8_t, 4> src, uint8_t proto, uint16_t frag, const Bytes& body) {
  Bytes p(20 + body.size(), 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  put16(&p[4], 0x4242);  // identification
  put16(&p[6], frag);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
  put16(&p[10], csum(p.data(), 20));
  std::copy(body.begin(), body.end(), p.begin() + 20);
  return p;
}

// A later IPv4 fragment carries the middle of its datagram, not a transport
// header: it counts for its protocol with no port and no flags (here its
// bytes are request text that, read as TCP, would give port 21536 and
// made-up flags). The first fragment is read as usual. Fragments are logged
// as they come, ahead of reassembly.
TEST_F(KernelTest, ALaterIPv4FragmentCountsWithoutPortOrFlags) {
  ASSERT_EQ(run("nft add chain inet evrtest pre '{ type filter hook prerouting priority -450; policy accept; }'"), 0);
  ASSERT_EQ(run("nft add rule inet evrtest pre iifname evr0 ip saddr 192.0.2.99 log prefix web group " +
                std::to_string(kGroup)),
            0);
  ASSERT_NO_FATAL_FAILURE(StartTask());
  const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n";
  Inject(v4fragment({192, 0, 2, 99}, IPPROTO_TCP, 0x2000, l4(IPPROTO_TCP, 443, 0x002)));  // first, more to come
  Inject(v4fragment({192, 0, 2, 99}, IPPROTO_TCP, 185, Bytes(text.begin(), text.end())));  // last, at 1480
  auto web = Take("web", 2);
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0].Source.ToString(), "192.0.2.99");
  EXPECT_EQ(web[0].Protocol, IPPROTO_TCP);
  EXPECT_EQ(web[0].DestPort, 443);
  EXPECT_EQ(web[0].Flags.v, 0x002);
  EXPECT_EQ(web[1].Source.ToString(), "192.0.2.99");
  EXPECT_EQ(web[1].Protocol, IPPROTO_TCP);
  EXPECT_EQ(web[1].DestPort, 0);
  EXPECT_EQ(web[1].Flags.v, 0);
}

// An IPv6 packet from 2001:db8::<last> whose next header is next, carrying body.
Bytes v6carrying(uint8_t last, uint8_t next, const Bytes& body) {
  Bytes p(40, 0);
  p[0] = 0x60;
  put16(&p[4], static_cast<uint16_t>(body.size()));
  p[6] = next;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = last;
  p[24] = 0xfd, p[25] = 0x77, p[39] = 1;
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A TCP SYN wrapped in IP in IP, 6in4 or 6in6, sent from the sender's own
// address, carries an inner header the sender wrote, source included: it is
// counted for the outer source, the address it came from, never for the
// inner one (a "log the rest" rule that matches protocols 4 and 41 logs it).
TEST_F(KernelTest, AnEncapsulatedPacketCountsForItsOuterSource) {
  ASSERT_EQ(run("nft add rule inet evrtest in iifname evr0 meta l4proto '{ 4, 41 }' log prefix web group " +
                std::to_string(kGroup)),
            0);
  ASSERT_NO_FATAL_FAILURE(StartTask());
  Inject(v4fragment({198, 51, 100, 66}, IPPROTO_IPIP, 0, v4({192, 0, 2, 55}, IPPROTO_TCP, 22, 0x002)));
  Inject(v4fragment({198, 51, 100, 67}, IPPROTO_IPV6, 0, v6(0x55, IPPROTO_TCP, 22, 0x002)));
  Inject(v6carrying(0x66, IPPROTO_IPV6, v6(0x55, IPPROTO_TCP, 22, 0x002)));
  auto web = Take("web", 3);
  ASSERT_EQ(web.size(), 3u);
  const char* outer[] = {"198.51.100.66", "198.51.100.67", "2001:db8::66"};
  for (size_t i = 0; i < web.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(web[i].Source.ToString(), outer[i]);
    EXPECT_EQ(web[i].Protocol, IPPROTO_TCP);
    EXPECT_EQ(web[i].DestPort, 22);
    EXPECT_TRUE(web[i].Flags.Syn());
  }
}

// What the routing must drop is counted, so an operator can see why a rule
// counts nothing: messages without the packet's bytes (a logging rule that
// copies 0 of them) and packets under a prefix that names no rule (a typo, a
// trailing blank). Each such prefix is also logged, once.
TEST_F(KernelTest, SilentDropsAreCountedAndEachUnknownPrefixLoggedOnce) {
  const std::string g = std::to_string(kGroup);
  ASSERT_EQ(run("nft add rule inet evrtest in iifname evr0 udp dport 7000 log prefix ssh group " + g + " snaplen 0"),
            0)
      << "nft refused a copy length of 0";
  ASSERT_EQ(run("nft add rule inet evrtest in iifname evr0 udp dport 7001 log prefix '\"ssh \"' group " + g), 0);
  ASSERT_NO_FATAL_FAILURE(StartTask());
  for (int i = 0; i < 3; ++i) {
    Inject(v4({192, 0, 2, 7}, IPPROTO_UDP, 7000));  // ssh, without payload
    Inject(v4({192, 0, 2, 7}, IPPROTO_UDP, 7001));  // "ssh ": no such rule
    Inject(v4({192, 0, 2, 7}, IPPROTO_UDP, 9999));  // "no-such-rule"
  }
  Inject(v4({192, 0, 2, 7}, IPPROTO_TCP, 443, 0x002));  // ssh, counted: the last of the batch
  ASSERT_EQ(Take("ssh", 1).size(), 1u);
  for (int i = 0; i < 100 && (counters_.Unrouted.load() + counters_.NoPayload.load() < 9 ||
                              counters_.Rule(false, "ssh").Counted.load() < 1);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counters_.NoPayload.load(), 3u);
  EXPECT_EQ(counters_.Unrouted.load(), 6u);
  EXPECT_EQ(counters_.Rule(false, "ssh").Counted.load(), 1u);
  EXPECT_TRUE(StopTask().ok());
  EXPECT_EQ(rec_->Lines(), (std::vector<std::string>{
                               "INFO nflog listening",
                               "WARN nflog: log prefix \"ssh \" names no rule; its packets are dropped",
                               "WARN nflog: log prefix \"no-such-rule\" names no rule; its packets are dropped",
                               "INFO nflog listening stopped",
                           }));
}

// A kept socket that filled up while no process read it: the next listener
// reads it empty before and while it configures the group (the answer to a
// request sent into a full buffer is dropped), takes it over still bound,
// and counts what the kernel dropped meanwhile in packets, so that what it
// delivered and the overruns add up to what the kernel logged. The default
// buffer holds 200,000 packets without a loss; a small one loses many.
TEST_F(KernelTest, AFullKeptSocketIsTakenOverAndItsLossesCounted) {
  const struct {
    const char* name;
    const char* buffer;  // the receive buffer setting ("" for the default)
    uint32_t packets;
    bool loses;
  } cases[] = {{"default buffer", "", 200000, false}, {"small buffer", "262144", 60000, true}};
  for (const auto& c : cases) {
    if (*c.buffer) {
      ASSERT_EQ(setenv(kReceiveBufferEnv, c.buffer, 1), 0);
    } else {
      ASSERT_EQ(unsetenv(kReceiveBufferEnv), 0);
    }
    rec_->Clear();
    KeepingStore store;
    ASSERT_NO_FATAL_FAILURE(ListenOnceInto(store));
    const uint64_t before = FloodLogged();
    sendNumbered(0, c.packets);
    const uint64_t logged = FloodLogged() - before;
    ASSERT_EQ(logged, c.packets) << c.name;

    Numbered got;
    Counters counters;
    Signal stop;
    auto l = New(100, kGroup, 100, 100, got.callback(), stop, &counters, store);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    std::thread listen([&] { EXPECT_TRUE((*l)->Listen().ok()); });
    // The last batch reaches the socket within the flush timeout (1 s).
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(got.mu);
        if (got.seqs.size() + counters.Overruns.load() >= logged) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop.Raise();
    listen.join();
    EXPECT_TRUE((*l)->Resumed()) << c.name;
    EXPECT_FALSE(HasLine("does not hold")) << c.name;
    EXPECT_FALSE(HasLine("no answer")) << c.name;
    size_t delivered;
    {
      std::lock_guard lk(got.mu);
      delivered = got.seqs.size();
    }
    EXPECT_EQ(delivered + counters.Overruns.load(), logged) << c.name;
    EXPECT_EQ((*l)->Overruns(), counters.Overruns.load());
    if (c.loses) {
      EXPECT_GT(counters.Overruns.load(), 0u) << c.name << ": nothing was lost, the sum above proves nothing";
    } else {
      EXPECT_EQ(counters.Overruns.load(), 0u) << c.name;
      EXPECT_EQ(got.Gap(), "") << c.name;
    }
  }
  ASSERT_EQ(unsetenv(kReceiveBufferEnv), 0);
}

// A restart with another group in the rules: what the kernel queued for the
// old group in the kept socket (and its pending batch) is counted before the
// old group is let go, and the new group is then bound.
TEST_F(KernelTest, AChangedGroupCountsWhatWasQueuedForTheOldOne) {
  KeepingStore store;
  ASSERT_NO_FATAL_FAILURE(ListenOnceInto(store));
  sendNumbered(500, 300);  // queued in the socket, the last ones in the kernel's pending batch
  rec_->Clear();

  Numbered got;
  Signal stop;
  constexpr uint16_t kNewGroup = kGroup + 1;
  auto l = New(100, kNewGroup, 100, 100, got.callback(), stop, nullptr, store);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::thread listen([&] { EXPECT_TRUE((*l)->Listen().ok()); });
  ASSERT_TRUE(WaitListening());
  {
    std::lock_guard lk(got.mu);
    EXPECT_EQ(got.seqs.size(), 300u) << "counted before the new group was bound";
  }
  EXPECT_EQ(got.Gap(), "");
  // The new group is bound to the same socket and counts.
  ASSERT_EQ(run("nft 'add rule inet evrtest in iifname \"lo\" udp dport 5557 log prefix \"flood\" group " +
                std::to_string(kNewGroup) + "'"),
            0);
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5557);
  inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
  const uint32_t n = htonl(800);
  ASSERT_EQ(sendto(s, &n, sizeof n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  close(s);
  stop.Raise();
  listen.join();
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.seqs.size(), 301u);
  EXPECT_EQ(got.seqs.back(), 800u);
  EXPECT_TRUE(HasLine("nflog: the stored socket held group 7, not 8: counted the 300 packets waiting for it"))
      << ::testing::PrintToString(rec_->Lines());
}

// Answers to configuration requests that an earlier process sent and never
// read wait in the kept socket; the next listener must not take one of them
// for the answer to its own request (its numbers are new, and the socket is
// read before it asks).
TEST_F(KernelTest, AnAnswerLeftInAKeptSocketIsNotTakenForOurs) {
  KeepingStore store;
  ASSERT_NO_FATAL_FAILURE(ListenOnceInto(store));
  // Requests for a group nobody holds, numbered as a process numbers its
  // first ones: each leaves a refusal in the socket.
  const int held = store.Held(kStoreName);
  ASSERT_GE(held, 0);
  for (uint32_t seq = 1; seq <= 8; ++seq) {
    Bytes m(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h.nlmsg_seq = seq;
    nfgenmsg g{};
    g.nfgen_family = AF_UNSPEC;
    g.res_id = htons(999);
    std::memcpy(m.data(), &h, sizeof h);
    std::memcpy(m.data() + NLMSG_HDRLEN, &g, sizeof g);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ASSERT_EQ(sendto(held, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel),
              static_cast<ssize_t>(m.size()));
  }
  Signal stop;
  stop.Raise();
  auto l = New(100, kGroup, 100, 100, [](const Attribute&) {}, stop, nullptr, store);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  Error err = (*l)->Listen();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE((*l)->Resumed());
  EXPECT_FALSE(HasLine("does not hold")) << "a stale answer was taken for ours";
}

}  // namespace
}  // namespace evr::nflog
