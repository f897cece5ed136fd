// Nothing counted is lost across a restart, a package upgrade, a crash, a
// reload or a stop, under the real systemd of a throw-away box with the
// packaged unit: a paced flood of kernel-logged packets runs through them,
// and what the spool holds is compared with the kernel's own counter of the
// logging rule.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include "e2e/harness.h"
#include "e2e/system_harness.h"
#include "e2e/systemd_box.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;

const char kUnit[] = "eventrelay.service";
constexpr uint16_t kFloodPort = 7000;
constexpr uint16_t kBurstPort = 7001;

std::string RulesWith(int ssh_id) {
  return "groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  ssh:\n    id: " + std::to_string(ssh_id) +
         "\n    name: SSH scan\n  burst:\n    id: 16\n    name: Burst\n  reqwarden_black:\n    id: 15\n"
         "    name: Blocked web request\n";
}

// A rule of its own that logs the flood's port with a counter beside the
// log: the kernel's count of what it logged.
const char kCountedRule[] =
    "table inet evr_loss {\n"
    " chain in {\n"
    "  type filter hook input priority -10; policy accept;\n"
    "  iifname \"evr0\" udp dport 7000 counter log prefix \"ssh\" group 7\n"
    "  iifname \"evr0\" udp dport 7001 counter log prefix \"burst\" group 7\n"
    " }\n"
    "}\n";

class Handover : public ServiceInBoxTest {
 protected:
  void SetUp() override {
    ServiceInBoxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The manager stays at its default log level: at debug level the child
    // it forks for a command logs under the manager's cgroup before it moves
    // into the unit's, and the journal, which keeps what it learnt of a
    // process by its PID, then files that command's own output (the reload
    // check's refusal) under the manager instead of the unit.
    std::string why = ns_.Setup(box_.init());
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
    std::string out;
    ASSERT_EQ(Sh(std::string("printf '%s' '") + kCountedRule + "' | nft -f -", &out), 0) << out;
  }
  void TearDown() override {
    StopFlood();
    ServiceInBoxTest::TearDown();
  }

  void Install(const std::vector<std::string>& args) { InstallWithRules(args, RulesWith(11)); }
  void DropIn(const std::string& name, const std::string& text) { ASSERT_EQ(box_.DropIn(name, text), ""); }
  bool WaitActive(std::chrono::milliseconds timeout = 60s) {
    return Eventually([&] { return box_.Show(kUnit, "ActiveState") == "active"; }, timeout);
  }
  void Systemctl(const std::vector<std::string>& args) {
    int rc = -1;
    std::string out = box_.Systemctl(args, &rc);
    ASSERT_EQ(rc, 0) << out << box_.Journal(kUnit) << Log();
  }

  // Packets to a port from 500 sources (10.200.0.0 and up), paced at 5,000
  // a second, until StopFlood.
  void StartFlood(uint16_t port = kFloodPort) {
    flooding_ = true;
    flood_ = std::thread([this, port] {
      auto next = std::chrono::steady_clock::now();
      for (uint32_t i = 0; flooding_.load(); ++i) {
        const uint32_t src = i % 500;
        const std::string ip = "10.200." + std::to_string(src / 256) + "." + std::to_string(src % 256);
        if (!ns_.Inject(pkt::Make(ip, IPPROTO_UDP, port, 0))) {
          failed_injects_++;
        } else if (port == kFloodPort) {
          injected_[src]++;
        }
        if (i % 5 == 4) {
          next += 1ms;
          std::this_thread::sleep_until(next);
        }
      }
    });
  }
  void StopFlood() {
    flooding_ = false;
    if (flood_.joinable()) flood_.join();
  }
  // Packets the counted rule of a port logged so far.
  uint64_t KernelCount(uint16_t port = kFloodPort) {
    std::string out;
    EXPECT_EQ(Sh("nft list table inet evr_loss", &out), 0) << out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("dport " + std::to_string(port) + " counter packets ([0-9]+)")))
      return 0;
    return std::stoull(m[1]);
  }
  // The counts of the spooled incidents of a rule, summed per source.
  std::map<std::string, uint64_t> Spooled(int rule_id) {
    std::string err;
    auto files = DecodeSpool(Sb("/var/castellan/gw.dir"), &err);
    EXPECT_EQ(err, "");
    std::map<std::string, uint64_t> got;
    for (const auto& list : Records(files, "EVENTRELAY_LOG")) {
      for (const auto& i : list) {
        if (i["rule_id"].get<int>() == rule_id) got[i["attackers_ip"].get<std::string>()] += i["stats"]["times"].get<uint64_t>();
      }
    }
    return got;
  }
  // The kernel overruns the daemon counted: the last "counters" line of each
  // process (each process counts from 0), summed.
  uint64_t Overruns() const {
    const std::string log = Log();
    uint64_t sum = 0, last = 0;
    const std::regex line("(nflog listening\n)|\"kernel_overruns\": ([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      if ((*it)[1].matched) {
        sum += last;
        last = 0;
      } else {
        last = std::stoull((*it)[2]);
      }
    }
    return sum + last;
  }
  static uint64_t Sum(const std::map<std::string, uint64_t>& m, const std::string& prefix = "") {
    uint64_t n = 0;
    for (const auto& [ip, c] : m)
      if (ip.rfind(prefix, 0) == 0) n += c;
    return n;
  }
  // An upgrade as the package manager does it: the new files renamed into
  // place (the running daemon keeps its program file), the old package's
  // prerm and the new one's postinst run inside the box.
  void Upgrade() {
    const std::string stage = box_.dir() + "/stage";
    std::string out;
    ASSERT_EQ(Sh("rm -rf '" + stage + "' && DESTDIR='" + stage + "' cmake --install " EVR_BUILD_DIR " --prefix /usr",
                 &out),
              0)
        << out;
    // This machine's image refuses service starts from maintainer scripts
    // (a policy-rc.d that says 101); a host where packages may restart their
    // services says 0. Only the box's view of the file changes.
    WriteFile(box_.dir() + "/policy-allow", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(box_.dir() + "/policy-allow", std::filesystem::perms(0755));
    ASSERT_EQ(box_.Exec({"/bin/sh", "-c",
                         "[ ! -e /usr/sbin/policy-rc.d ] || mount --bind " + box_.Inside("policy-allow") +
                             " /usr/sbin/policy-rc.d"},
                        &out),
              0)
        << out;
    ASSERT_EQ(box_.Exec({"/bin/sh", "-e", SbIn("/../prerm"), "upgrade", "evr-3.6.9-3"}, &out), 0) << out;
    ASSERT_EQ(Sh("cp -a --remove-destination '" + stage + "/usr/.' '" + Sb("/usr") + "/'", &out), 0) << out;
    int rc = box_.Exec({"/bin/sh", "-e", SbIn("/../postinst"), "configure", "evr-3.6.9-2"}, &out);
    ASSERT_EQ(rc, 0) << out;
  }

  // Packets the flood injected to its port, per source (10.200.x.y).
  std::map<std::string, uint64_t> Injected() const {
    std::map<std::string, uint64_t> out;
    for (uint32_t src = 0; src < injected_.size(); ++src)
      if (injected_[src] > 0) out["10.200." + std::to_string(src / 256) + "." + std::to_string(src % 256)] = injected_[src];
    return out;
  }
  void ResetInjected() {
    for (auto& n : injected_) n = 0;
  }
  // No source's own incidents hold more than the flood sent from it (the
  // rest of its packets are in its rule's aggregate, "").
  void ExpectNoSourceAboveInjected(const std::map<std::string, uint64_t>& spooled) const {
    const auto injected = Injected();
    for (const auto& [ip, n] : spooled) {
      if (ip.empty()) continue;
      auto it = injected.find(ip);
      EXPECT_LE(n, it == injected.end() ? 0 : it->second) << ip;
    }
  }

  NetNs ns_;
  std::array<std::atomic<uint64_t>, 500> injected_{};
  std::atomic<bool> flooding_{false};
  std::atomic<uint64_t> failed_injects_{0};
  std::thread flood_;
};

// Three restarts, a package upgrade and a stop under a flood: every packet
// the kernel logged is in the spool exactly once. Blocked-request datagrams
// sent all through a restart are neither refused nor lost.
TEST_F(Handover, RestartsAnUpgradeAndAStopLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "60s"}));
  std::filesystem::copy_file(EVR_SOURCE_DIR "/packaging/prerm", box_.dir() + "/prerm");
  std::filesystem::copy_file(EVR_SOURCE_DIR "/packaging/postinst", box_.dir() + "/postinst");
  Systemctl({"start", kUnit});
  StartFlood();
  std::this_thread::sleep_for(1s);

  Systemctl({"restart", kUnit});
  std::this_thread::sleep_for(1s);
  // Datagrams all through a restart, from inside the box: a refused one
  // (no socket, or refused by it) ends the sender with an error.
  std::string sent_out;
  std::thread sender([&] {
    box_.Exec({"/usr/bin/python3", "-c",
               "import socket, sys, time\n"
               "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
               "for i in range(60):\n"
               "    s.sendto(b'evlog: 198.51.100.%d|black|2026-01-02T03:04:05Z' % (i % 3), sys.argv[1])\n"
               "    time.sleep(0.05)\n"
               "print('sent', 60)\n",
               SbIn("/var/run/castellan-reqwarden-eventrelay.socket")},
              &sent_out);
  });
  Systemctl({"restart", kUnit});
  sender.join();
  EXPECT_NE(sent_out.find("sent 60"), std::string::npos) << sent_out;
  std::this_thread::sleep_for(1s);
  Systemctl({"restart", kUnit});
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(Upgrade());
  ASSERT_TRUE(WaitActive()) << box_.Journal(kUnit);
  std::this_thread::sleep_for(1s);
  StopFlood();
  Systemctl({"stop", kUnit});

  EXPECT_EQ(failed_injects_.load(), 0u);
  const uint64_t logged = KernelCount();
  ASSERT_GT(logged, 20000u) << "the flood did not run";
  const auto ssh = Spooled(11);
  EXPECT_EQ(Sum(ssh), logged) << "spooled vs logged by the kernel\n" << Log();
  EXPECT_EQ(Sum(Spooled(15)), 60u) << Log();
  // Four processes after the first took the NFLOG socket over, bound.
  EXPECT_EQ(Count(Log(), "nflog: took over the stored socket of group 7"), 4u) << Log();
  EXPECT_EQ(Count(Log(), "took over the stored reqwarden socket"), 4u) << Log();
}

// SIGKILL during the flood: packets logged while no process runs wait in the
// kept socket and are counted by the next process, and what the killed
// process had counted since its last submission waits in the count store
// for the next one: nothing is lost, nothing counted twice.
TEST_F(Handover, PacketsLoggedWhileAKilledDaemonIsDownAreCounted) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "2s"}));
  ASSERT_NO_FATAL_FAILURE(DropIn("restart", "[Service]\nRestartSec=4s\n"));
  Systemctl({"start", kUnit});
  StartFlood();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(box_.Exec({"systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", kUnit}), 0);
  ASSERT_TRUE(Eventually([&] { return box_.Show(kUnit, "SubState") == "auto-restart"; }, 10s))
      << box_.Journal(kUnit);
  // A burst to a rule of its own, only while nothing runs: 20 sources, 50
  // packets each.
  for (int n = 0; n < 50; ++n) {
    for (int s = 0; s < 20; ++s)
      ASSERT_TRUE(ns_.Inject(pkt::Make("10.201.0." + std::to_string(s + 1), IPPROTO_UDP, kBurstPort, 0)));
  }
  EXPECT_EQ(box_.Show(kUnit, "SubState"), "auto-restart") << "the burst was not sent while the daemon was down";
  ASSERT_TRUE(Eventually([&] { return box_.Show(kUnit, "NRestarts") == "1" && box_.Show(kUnit, "ActiveState") == "active"; },
                         30s))
      << box_.Journal(kUnit);
  std::this_thread::sleep_for(1s);
  StopFlood();
  Systemctl({"stop", kUnit});

  ASSERT_EQ(KernelCount(kBurstPort), 1000u);
  EXPECT_EQ(Sum(Spooled(16)), 1000u) << Log();
  EXPECT_EQ(Sum(Spooled(11)), KernelCount()) << Log();
  ExpectNoSourceAboveInjected(Spooled(11));
  EXPECT_NE(Log().find("nflog: took over the stored socket of group 7"), std::string::npos) << Log();
  EXPECT_NE(Log().find("\"nflog_resumed\": 1"), std::string::npos) << Log();
  EXPECT_NE(Log().find("counts: took over "), std::string::npos) << Log();
}

// Kills with the flood going on into them: one with the default period (the
// process had counted for up to a minute), and a crash loop of four, each a
// second after the process came back, before it could submit. Every packet
// the kernel logged reaches the spool once, per source.
TEST_F(Handover, KillsInARowLoseNothingTheProcessesCounted) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int kills;
  } cases[] = {{"default period, one kill", {}, 1}, {"four kills in a row, 2 s period", {"-submit", "2s"}, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Install(c.args));
    std::filesystem::remove_all(Sb("/var/castellan/gw.dir"));
    std::filesystem::create_directories(Sb("/var/castellan/gw.dir"));
    std::filesystem::remove(Sb("/var/log/castellan/castellan-eventrelay/log.rotate"));
    std::filesystem::remove(Sb("/run/castellan-eventrelay/counts"));
    const uint64_t before = KernelCount();
    ResetInjected();
    Systemctl({"start", kUnit});
    StartFlood();
    std::this_thread::sleep_for(3s);
    for (int k = 0; k < c.kills; ++k) {
      const std::string restarts = box_.Show(kUnit, "NRestarts");
      ASSERT_EQ(box_.Exec({"systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", kUnit}), 0);
      ASSERT_TRUE(Eventually([&] { return box_.Show(kUnit, "NRestarts") != restarts &&
                                          box_.Show(kUnit, "ActiveState") == "active"; },
                             60s))
          << box_.Journal(kUnit);
      std::this_thread::sleep_for(1s);
    }
    StopFlood();
    Systemctl({"stop", kUnit});
    const uint64_t logged = KernelCount() - before;
    ASSERT_GT(logged, 10000u) << "the flood did not run";
    EXPECT_EQ(Sum(Spooled(11)), logged) << Log();
    ExpectNoSourceAboveInjected(Spooled(11));
    EXPECT_EQ(Count(Log(), "counts: took over "), static_cast<size_t>(c.kills)) << Log();
    EXPECT_EQ(failed_injects_.load(), 0u);
  }
}

// A spool the daemon cannot write to for several periods: its file system
// full (a customer filled it), then read-only (the unit's view of it). Each
// failed period is logged and counted as failed, not as sent; its incident
// list waits and goes once the spool takes it again. Every accepted
// datagram ends up in the spool once, and every "incidents sent" line has
// its record there.
TEST_F(Handover, ASpoolThatCannotBeWrittenLosesNoIncidentList) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "2s"}));
  // A new queue file for every submission: each one meets the spool as it is.
  ASSERT_NO_FATAL_FAILURE(DropIn("retention", "[Service]\nEnvironment=FGW_FS_RETENTION_TIME_SEC=1\n"));
  const std::string gw = SbIn("/var/castellan/gw.dir");
  std::string out;
  ASSERT_EQ(box_.Exec({"mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tmpfs", gw}, &out), 0) << out;
  Systemctl({"start", kUnit});
  int sent = 0;
  const auto send = [&](int n) {
    std::string o;
    ASSERT_EQ(box_.Exec({"/usr/bin/python3", "-c",
                         "import socket, sys\n"
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                         "for i in range(int(sys.argv[2])):\n"
                         "    s.sendto(b'evlog: 198.51.100.%d|black|2026-01-02T03:04:05Z' % (i % 7), sys.argv[1])\n",
                         SbIn("/var/run/castellan-reqwarden-eventrelay.socket"), std::to_string(n)},
                        &o),
              0)
        << o;
    sent += n;
  };
  const auto failures = [&] { return Count(Log(), "ERROR\terror sending incident list: "); };
  const auto sentLines = [&] { return Count(Log(), " incidents sent\n"); };
  const std::string pid = box_.Show(kUnit, "MainPID");
  const struct {
    const char* name;
    std::vector<std::string> spoil, mend;  // commands in the box
  } cases[] = {
      {"file system full", {"/bin/sh", "-c", "cat /dev/zero > " + gw + "/filler; true"}, {"rm", "-f", gw + "/filler"}},
      // A read-only file system over the spool, in the unit's own view.
      {"read-only", {"nsenter", "-t", pid, "-m", "mount", "-t", "tmpfs", "-o", "ro", "tmpfs", gw},
       {"nsenter", "-t", pid, "-m", "umount", gw}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(send(20));
    ASSERT_TRUE(Eventually([&] { return sentLines() > 0; }, 20s)) << Log();
    ASSERT_EQ(box_.Exec(c.spoil, &out), 0) << out;
    const size_t failed = failures(), ok = sentLines();
    for (int period = 0; period < 3; ++period) {
      ASSERT_NO_FATAL_FAILURE(send(10));
      ASSERT_TRUE(Eventually([&] { return failures() > failed + period; }, 20s)) << Log();
    }
    EXPECT_EQ(sentLines(), ok) << "a period whose write failed was logged as sent\n" << Log();
    ASSERT_EQ(box_.Exec(c.mend, &out), 0) << out;
    ASSERT_TRUE(Eventually([&] { return sentLines() > ok; }, 20s)) << Log();
  }
  Systemctl({"stop", kUnit});
  // The spool's file system is the box's own: its files are copied to where
  // this process reads them.
  ASSERT_EQ(box_.Exec({"/bin/sh", "-c", "mkdir -p " + SbIn("/gw-copy") + " && cp -a " + gw + "/. " + SbIn("/gw-copy") +
                                            " && umount " + gw},
                      &out),
            0)
      << out;
  for (const auto& e : std::filesystem::directory_iterator(Sb("/gw-copy")))
    std::filesystem::copy(e.path(), Sb("/var/castellan/gw.dir") + "/" + e.path().filename().string());
  EXPECT_EQ(Sum(Spooled(15)), static_cast<uint64_t>(sent)) << Log();
  std::string err;
  const auto lists = Records(DecodeSpool(Sb("/var/castellan/gw.dir"), &err), "EVENTRELAY_LOG");
  EXPECT_EQ(err, "");
  EXPECT_EQ(lists.size(), sentLines()) << Log();
  EXPECT_NE(Log().find("No space left on device"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Read-only file system"), std::string::npos) << Log();
  EXPECT_NE(Log().find("INFO\tkeeping the incident list for the next submission"), std::string::npos);
}

// A reload with a rules file that has a mistake is refused with the reason,
// and the running process goes on counting; with a good file the new rules
// are in force in the same service, and nothing is lost in the hand-over.
TEST_F(Handover, AReloadChecksTheRulesAndHandsOverWithoutLoss) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "60s"}));
  Systemctl({"start", kUnit});
  const std::string pid = box_.Show(kUnit, "MainPID");
  StartFlood();
  std::this_thread::sleep_for(1s);

  WriteFile(Sb("/etc/castellan/eventrelay.conf"), "groups:\n  ipv4: 7\n  ipv6: 7\nrules:\n  ssh:\n    id: x12\n");
  int rc = -1;
  std::string out = box_.Systemctl({"reload", kUnit}, &rc);
  EXPECT_NE(rc, 0) << out;
  // The check wrote its standard error before it ended, and so before the
  // reload's job did: the journal has it once it has taken what was sent.
  const std::string journal = box_.Journal(kUnit);
  EXPECT_NE(journal.find("line 6: cannot unmarshal !!str `x12` into int64"), std::string::npos) << journal;
  EXPECT_EQ(box_.Show(kUnit, "ActiveState"), "active");
  EXPECT_EQ(box_.Show(kUnit, "MainPID"), pid);
  EXPECT_EQ(Count(Log(), "\tINFO\tstarted\n"), 1u);

  WriteFile(Sb("/etc/castellan/eventrelay.conf"), RulesWith(12));
  out = box_.Systemctl({"reload", kUnit}, &rc);
  ASSERT_EQ(rc, 0) << out << box_.Journal(kUnit);
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "\tINFO\tstarted\n") == 2; }, 30s)) << Log();
  EXPECT_EQ(box_.Show(kUnit, "MainPID"), pid) << "a reload keeps the service's process";
  EXPECT_EQ(box_.Show(kUnit, "ActiveState"), "active");
  // And its name, which "systemctl status" shows and "pgrep -x" looks for.
  std::string named;
  box_.Exec({"pgrep", "-x", "eventrelay"}, &named);
  EXPECT_EQ(named, pid + "\n") << box_.Systemctl({"status", kUnit});
  std::this_thread::sleep_for(1s);
  StopFlood();
  Systemctl({"stop", kUnit});

  const uint64_t before = Sum(Spooled(11)), after = Sum(Spooled(12));
  EXPECT_GT(before, 0u);
  EXPECT_GT(after, 0u) << "the new rule id is not in force";
  EXPECT_EQ(before + after, KernelCount()) << Log();
}

// A crash during a flood, and 150,000 packets logged while the manager waits
// out a long restart delay: the kept socket holds them for the next process,
// which takes it over (full as it is) before the unit counts as active, and
// counts every one, with the flood going on. With a receive buffer too small
// for the gap, the kernel's drops are counted instead, packet for packet.
// Only the burst port's packets (all logged after the kill) are compared:
// what the killed process had counted of the first flood since its last
// submission is lost with it.
TEST_F(Handover, ACrashUnderAFloodLosesNothingWhileTheUnitWaits) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "60s"}));
  const struct {
    const char* name;
    const char* env;  // a drop-in's environment line, or ""
    bool loses;
  } cases[] = {{"kept socket that holds the gap", "", false},
               {"buffer too small on purpose", "Environment=EVENTRELAY_NFLOG_RECEIVE_BUFFER=1048576\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(DropIn("restart", std::string("[Service]\nRestartSec=20s\n") + c.env));
    std::filesystem::remove_all(Sb("/var/castellan/gw.dir"));
    std::filesystem::create_directories(Sb("/var/castellan/gw.dir"));
    std::filesystem::remove(Sb("/var/log/castellan/castellan-eventrelay/log.rotate"));
    const uint64_t burst_before = KernelCount(kBurstPort);
    Systemctl({"start", kUnit});
    const std::string restarts = box_.Show(kUnit, "NRestarts");
    StartFlood();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(box_.Exec({"systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", kUnit}), 0);
    ASSERT_TRUE(Eventually([&] { return box_.Show(kUnit, "SubState") == "auto-restart"; }, 10s))
        << box_.Journal(kUnit);
    StopFlood();
    for (int n = 0; n < 150000; ++n) {
      const uint32_t src = n % 500;
      ASSERT_TRUE(ns_.Inject(pkt::Make("10.202." + std::to_string(src / 256) + "." + std::to_string(src % 256),
                                       IPPROTO_UDP, kBurstPort, 0)));
    }
    ASSERT_EQ(box_.Show(kUnit, "SubState"), "auto-restart") << "the burst was not sent while the daemon was down";
    StartFlood(kBurstPort);
    ASSERT_TRUE(Eventually([&] { return box_.Show(kUnit, "NRestarts") != restarts &&
                                        box_.Show(kUnit, "ActiveState") == "active"; },
                           60s))
        << box_.Journal(kUnit);
    // Active means counting: the new process took the socket over first.
    EXPECT_EQ(Count(Log(), "nflog listening\n"), 2u) << Log();
    EXPECT_EQ(Count(Log(), "nflog: took over the stored socket of group 7"), 1u) << Log();
    std::this_thread::sleep_for(3s);
    StopFlood();
    Systemctl({"stop", kUnit});
    // For the record (BENCHMARKS.md): when the new process began reading,
    // took the socket over and sent READY=1 ("started").
    for (const char* what : {"nflog: the process that kept", "nflog: took over", "\tstarted\n"}) {
      const std::string log = Log();
      const size_t at = log.rfind(what);
      if (at != std::string::npos)
        std::cout << c.name << ": " << log.substr(log.rfind('\n', at) + 1, 24) << " " << what << "\n";
    }

    const uint64_t logged = KernelCount(kBurstPort) - burst_before;
    ASSERT_GT(logged, 150000u);
    const uint64_t spooled = Sum(Spooled(16)), overruns = Overruns();
    EXPECT_EQ(spooled + overruns, logged) << Log();
    if (c.loses) {
      EXPECT_GT(overruns, 0u) << "nothing was dropped: the sum above proves nothing";
    } else {
      EXPECT_EQ(overruns, 0u) << Log();
    }
  }
}

// A stop for good right after a short burst: the kernel's pending batch is
// in no socket yet (it waits up to a second for more packets), and the
// manager discards the kept socket once the unit is inactive. Every packet
// is counted all the same.
TEST_F(Handover, AStopForGoodRightAfterABurstCountsEveryPacket) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "60s"}));
  uint64_t sent = 0;
  for (int burst : {10, 40}) {
    SCOPED_TRACE(burst);
    Systemctl({"start", kUnit});
    for (int n = 0; n < burst; ++n)
      ASSERT_TRUE(ns_.Inject(pkt::Make("10.203.0." + std::to_string(n % 7 + 1), IPPROTO_UDP, kBurstPort, 0)));
    sent += burst;
    Systemctl({"stop", kUnit});
    ASSERT_EQ(KernelCount(kBurstPort), sent);
    EXPECT_EQ(Sum(Spooled(16)), sent) << Log();
  }
}

}  // namespace
}  // namespace evr::e2e
