// The whole system under a real systemd: the machine's own systemd booted as
// PID 1 in throw-away namespaces (systemd_box.sh), the built programs and the
// packaged unit installed into it below a sandbox root (box_service.sh). The
// unit's readiness, stop and restart as the manager sees them, its hardening
// against the daemon's real work (NFLOG in the box's network, the blocked-
// request socket and its owner, cgroups, the spool), transient units that
// scoperun asks the box's manager for, and accounting of the units systemd
// made below the watched slices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "e2e/harness.h"
#include "e2e/system_harness.h"
#include "e2e/systemd_box.h"
#include "reporter/test_server.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;
using Mode = SystemdBox::Mode;

const char kRules[] = R"(groups:
  ipv4: 7
  ipv6: 7
rules:
  ssh:
    id: 11
    name: SSH scan
  cstl-outgoing-blocked:
    id: 14
    name: Outgoing blocked
  reqwarden_black:
    id: 15
    name: Blocked web request
)";

const char kUnit[] = "eventrelay.service";

// The event of an error-reporting envelope (its third line).
OJson EventOf(const std::string& body) {
  const auto lines = reporter::testing::EnvelopeLines(body);
  return lines.size() < 3 ? OJson() : OJson::parse(lines[2], nullptr, false);
}

class Box : public ::testing::Test {
 protected:
  // Boots the box; the test is skipped when this machine cannot.
  void Boot(Mode mode) {
#if defined(EVR_SANITIZED)
    GTEST_SKIP() << "the packaged unit's system-call filter (@system-service) refuses the sanitizer runtimes "
                    "(the leak check stops the threads with ptrace); the box tests run in the plain build";
#endif
    if (!IsRoot()) GTEST_SKIP() << "needs root to boot a systemd box";
    std::string why = box_.Boot(mode);
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
    // The manager logs every notification it takes, with the sender's PID.
    ASSERT_EQ(box_.Exec({"systemctl", "log-level", "debug"}), 0);
  }
  void TearDown() override { EXPECT_EQ(box_.Close(), ""); }

  // Installs the built service with the daemon's arguments, the rules, the
  // suite config and, when spool, the forwarder's spool directory.
  void Install(const std::vector<std::string>& args, bool spool = true, bool reporting = false) {
    ASSERT_EQ(box_.InstallService(EVR_E2E_DIR, EVR_BUILD_DIR, args, spool, reporting), "");
    WriteFile(Sb("/etc/castellan/eventrelay.conf"), kRules);
  }
  // A drop-in of the installed unit, then a reload.
  void DropIn(const std::string& name, const std::string& text) { ASSERT_EQ(box_.DropIn(name, text), ""); }

  // A path of the sandbox root, on the host and inside the box.
  std::string Sb(const std::string& abs) const { return box_.dir() + "/root" + abs; }
  std::string SbIn(const std::string& abs) const { return box_.Inside("root" + abs); }
  std::string Log() const { return ReadFile(Sb("/var/log/castellan/castellan-eventrelay/log.rotate")); }
  std::string Reqwarden() const { return SbIn("/var/run/castellan-reqwarden-eventrelay.socket"); }

  bool WaitActive(const std::string& unit, std::chrono::milliseconds timeout = 30s) {
    return Eventually([&] { return box_.Show(unit, "ActiveState") == "active"; }, timeout);
  }
  // Sends datagrams to a Unix datagram socket from a process inside the box.
  void SendInside(const std::string& path, const std::vector<std::string>& datagrams) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                     "import socket, sys\n"
                                     "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                     "for m in sys.argv[2:]: s.sendto(m.encode(), sys.argv[1])\n",
                                     path};
    argv.insert(argv.end(), datagrams.begin(), datagrams.end());
    std::string out;
    ASSERT_EQ(box_.Exec(argv, &out), 0) << out;
  }
  std::vector<OJson> Spool() {
    std::string err;
    auto files = DecodeSpool(Sb("/var/castellan/gw.dir"), &err);
    EXPECT_EQ(err, "");
    return files;
  }
  // Stops the unit and checks what the manager saw: STOPPING=1 from the main
  // process, then a clean exit.
  void ExpectCleanStop(const std::string& main_pid) {
    int rc = -1;
    std::string out = box_.Systemctl({"stop", kUnit}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(box_.Show(kUnit, "ActiveState"), "inactive");
    EXPECT_EQ(box_.Show(kUnit, "Result"), "success");
    EXPECT_EQ(box_.Show(kUnit, "ExecMainStatus"), "0");
    const std::string journal = box_.Journal(kUnit);
    EXPECT_NE(journal.find("Got notification message from PID " + main_pid + " (STOPPING=1)"), std::string::npos)
        << journal;
    EXPECT_NE(journal.find("Main process exited, code=exited, status=0/SUCCESS"), std::string::npos) << journal;
    EXPECT_NE(Log().find("\tINFO\texited\n"), std::string::npos) << Log();
  }

  SystemdBox box_;
};

// The numeric user id the box's user database gives name.
std::string BoxUid(const std::string& passwd, const std::string& name) {
  std::istringstream in(passwd);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      size_t a = line.find(':', name.size() + 1);
      size_t b = line.find(':', a + 1);
      return line.substr(a + 1, b - a - 1);
    }
  }
  return "";
}

// The unit as packaged: "activating" until the daemon's READY=1 (its
// blocked-request socket is held back here), then active; under its
// hardening the daemon listens on NFLOG in the box's network, gives the
// socket to the filtering component's user and spools what the kernel logged
// and what was sent to the socket inside the box; "systemctl stop" gets
// STOPPING=1 and a clean exit with everything spooled.
TEST_F(Box, ThePackagedUnitRunsTheDaemonForReal) {
  Boot(Mode::kHybrid);
  if (IsSkipped() || HasFatalFailure()) return;
  NetNs ns;
  std::string why = ns.Setup(box_.init());
  if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
  ASSERT_EQ(why, "");
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "2s"}));
  // Holds the bind of the blocked-request socket, so readiness waits for it.
  std::filesystem::create_directories(Sb("/usr/lib/evr-test"));
  std::filesystem::copy_file(SLOW_BIND_LIB, Sb("/usr/lib/evr-test/slow_bind.so"));
  ASSERT_NO_FATAL_FAILURE(DropIn("hold-socket", "[Service]\nEnvironment=LD_PRELOAD=" + SbIn("/usr/lib/evr-test/slow_bind.so") +
                                                    " EVR_SLOW_BIND_SUFFIX=castellan-reqwarden-eventrelay.socket"
                                                    " EVR_SLOW_BIND_MS=4000\n"));

  ASSERT_EQ(box_.Exec({"systemctl", "start", "--no-block", kUnit}), 0);
  ASSERT_TRUE(Eventually([&] { return Log().find("\tINFO\tnflog listening\n") != std::string::npos; }, 20s))
      << Log() << box_.Journal(kUnit);
  // NFLOG is bound, the socket not yet: not ready, and so not active.
  EXPECT_EQ(box_.Show(kUnit, "ActiveState"), "activating");
  EXPECT_EQ(box_.Show(kUnit, "SubState"), "start");
  EXPECT_EQ(Log().find("\tINFO\tstarted\n"), std::string::npos);
  ASSERT_TRUE(WaitActive(kUnit)) << box_.Journal(kUnit);
  const std::string main_pid = box_.Show(kUnit, "MainPID");
  const std::string journal = box_.Journal(kUnit);
  const size_t ready = journal.find("Got notification message from PID " + main_pid + " (READY=1)");
  ASSERT_NE(ready, std::string::npos) << journal;
  EXPECT_LT(ready, journal.find("Changed start -> running")) << journal;

  // The socket, made under the unit's capabilities, belongs to the filtering
  // component's user of the box.
  struct stat st {};
  ASSERT_EQ(stat(Sb("/run/castellan-reqwarden-eventrelay.socket").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The uid the box resolves for that user (added by box_service.sh, or the
  // one the host's user database already has).
  std::string entry;
  ASSERT_EQ(box_.Exec({"getent", "passwd", "castellan-reqwarden"}, &entry), 0) << entry;
  const std::string uid = BoxUid(entry, "castellan-reqwarden");
  ASSERT_NE(uid, "");
  EXPECT_EQ(std::to_string(st.st_uid), uid);

  // Traffic in the box's network, logged by the kernel, and blocked requests
  // sent from inside the box.
  using pkt::Make;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ns.Inject(Make("192.0.2.7", IPPROTO_TCP, 22, 0x002)));
  ASSERT_TRUE(ns.Inject(Make("2001:db8:0:5::1", IPPROTO_TCP, 2222, 0x002)));
  ASSERT_TRUE(SendUdpAs(kOutUid, kOutGid, "10.77.0.2", 7777));
  ASSERT_TRUE(SendUdpAs(kOutUid, kOutGid, "10.77.0.3", 7778));
  ASSERT_NO_FATAL_FAILURE(SendInside(Reqwarden(), {"evlog: 198.51.100.77|black|2026-01-02T03:04:05Z",
                                                   "evlog: 198.51.100.77|black|2026-01-02T03:04:06Z"}));
  ASSERT_TRUE(Eventually([&] { return Log().find("incidents sent") != std::string::npos; }, 20s)) << Log();

  ExpectCleanStop(main_pid);

  // One incident per key, each with its count.
  std::map<std::string, int> got;
  for (const auto& list : Records(Spool(), "EVENTRELAY_LOG")) {
    for (const auto& i : list) {
      got[i["rule_id"].dump() + " " + i["attackers_ip"].get<std::string>() + " " + i["uid"].dump()] +=
          i["stats"]["times"].get<int>();
    }
  }
  const std::map<std::string, int> want = {
      {"11 192.0.2.7 0", 3},
      {"11 2001:db8:0:5::/64 0", 1},
      {"14 127.0.0.1 " + std::to_string(kOutUid), 2},
      {"15 198.51.100.77 0", 2},
  };
  EXPECT_EQ(got, want);
}

// SIGKILL to the main process: Restart=on-failure brings the daemon back,
// ready again. This run has no spool directory (delivery would go straight
// to the correlation service), which the unit must start without.
TEST_F(Box, AKilledDaemonIsRestartedAlsoWithoutTheSpool) {
  Boot(Mode::kHybrid);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "60s"}, /*spool=*/false));
  int rc = -1;
  std::string out = box_.Systemctl({"start", kUnit}, &rc);
  ASSERT_EQ(rc, 0) << out << box_.Journal(kUnit);
  EXPECT_NE(Log().find("gw.dir not found"), std::string::npos) << Log();
  const std::string first = box_.Show(kUnit, "MainPID");
  ASSERT_EQ(box_.Exec({"systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", kUnit}), 0);
  // RestartSec=5s
  ASSERT_TRUE(Eventually(
      [&] {
        return box_.Show(kUnit, "NRestarts") == "1" && box_.Show(kUnit, "ActiveState") == "active";
      },
      30s))
      << box_.Journal(kUnit);
  const std::string second = box_.Show(kUnit, "MainPID");
  EXPECT_NE(second, first);
  const std::string journal = box_.Journal(kUnit);
  EXPECT_NE(journal.find("Main process exited, code=killed, status=9/KILL"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Got notification message from PID " + second + " (READY=1)"), std::string::npos) << journal;
  // "started" is logged just after READY=1 goes out.
  EXPECT_TRUE(Eventually([&] { return Count(Log(), "\tINFO\tstarted\n") == 2; }, 10s)) << Log();
  ExpectCleanStop(second);
}

// scoperun against the box's own manager (cgroup v2 alone, so placement asks
// for transient units): units it creates, statuses passed through, and the
// manager's refusals reported as placement errors while the command runs.
TEST_F(Box, ScoperunPlacesCommandsThroughTheRealManager) {
  Boot(Mode::kUnified);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Install({}, true, /*reporting=*/true));
  std::unique_ptr<reporter::testing::TestServer> sentry;
  {
    InBoxNetwork net(box_.init());  // the server's socket in the box's network
    ASSERT_TRUE(net.ok());
    sentry = std::make_unique<reporter::testing::TestServer>();
  }
  // A slice whose start job fails: it requires a service that fails.
  WriteFile(box_.dir() + "/units/evr-fails.service", "[Service]\nType=oneshot\nExecStart=/bin/false\n");
  WriteFile(box_.dir() + "/units/Rampart-broken.slice.d/fail.conf",
            "[Unit]\nRequires=evr-fails.service\nAfter=evr-fails.service\n");
  // A scope that the manager stops after a second, so that it ends failed
  // (result "timeout"), as a scope does when a limit of the host's ends it.
  WriteFile(box_.dir() + "/units/timed.scope.d/limit.conf", "[Scope]\nRuntimeMaxSec=1s\n");
  // A unit that exists already, whose group lies elsewhere than the path says.
  ASSERT_EQ(box_.Exec({"systemctl", "daemon-reload"}), 0);
  ASSERT_EQ(box_.Exec({"systemctl", "start", "Tessera-kept.slice"}), 0);

  struct Case {
    std::string path;      // --accounting
    std::string script;    // the command: sh -c script
    int status;            // of the wrapper
    bool notice;           // "cgroup <path> not found, creating new"
    std::string cgroup;    // the command's v2 group; "" = where the wrapper started
    std::string refused;   // start of the placement error report, "" for none
  };
  const Case cases[] = {
      {"Rampart-nightly.slice", "exit 0", 0, true, "/Rampart.slice/Rampart-nightly.slice", ""},
      // now the group exists: no notice, no new unit
      {"Rampart-nightly.slice", "exit 7", 7, false, "/Rampart.slice/Rampart-nightly.slice", ""},
      {"Rampart-nightly.slice", "kill -KILL $$", 137, false, "/Rampart.slice/Rampart-nightly.slice", ""},
      // the unit exists: counted as created; its group is where its name says
      {"elsewhere/Tessera-kept.slice", "exit 0", 0, true, "/Tessera.slice/Tessera-kept.slice", ""},
      // a scope starts with the wrapper in it, below the slice its path names
      {"Rampart.slice/job.scope", "exit 3", 3, true, "/Rampart.slice/job.scope", ""},
      // or below system.slice when the path names none
      {"other.scope", "exit 0", 0, true, "/system.slice/other.scope", ""},
      // the manager ends this scope by its run-time limit, with SIGTERM to
      // everything in it: the wrapper passes it on and the scope fails...
      {"Rampart.slice/timed.scope", "exec sleep 30", 143, true, "/Rampart.slice/timed.scope", ""},
      // ...which does not keep the next run of that name out of its group
      {"Rampart.slice/timed.scope", "exit 0", 0, true, "/Rampart.slice/timed.scope", ""},
      {"bad name.slice", "exit 5", 5, true, "",
       "failed to set accounting for \"sh\": failed to create cgroup bad name.slice: failed to start transient "
       "unit: org.freedesktop.DBus.Error.InvalidArgs: "},
      {"Rampart-broken.slice", "exit 0", 0, true, "",
       "failed to set accounting for \"sh\": failed to create cgroup Rampart-broken.slice: error creating systemd "
       "unit `Rampart-broken.slice`: got `dependency`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ": " + c.script);
    const size_t before = sentry->Requests().size();
    std::string out, err;
    // Run from a shell, which reports the wrapper's status as shells do
    // (128+N for an end by signal N, as the wrapper ends by the command's
    // signal): the manager's own report of a service knows no such number.
    const int rc = box_.Run({"/bin/sh", "-c", "\"$0\" \"$@\"; echo \"wrapper status $?\"", SbIn("/usr/bin/scoperun"),
                             "--accounting", c.path, "--command", "sh", "--", "-c", "cat /proc/self/cgroup; " + c.script},
                            {{"EVENTRELAY_ROOT", SbIn("")}, {"EVR_SENTRY_DSN", sentry->DSN()}}, &out, &err);
    ASSERT_EQ(rc, 0) << err;
    const size_t st = out.rfind("wrapper status ");
    ASSERT_NE(st, std::string::npos) << out;
    const int status = std::stoi(out.substr(st + 15));
    EXPECT_EQ(status, c.status) << err;
    // The shell says how a command that ended by a signal ended.
    if (c.status > 128) {
      const std::string said = c.status == 128 + SIGKILL ? "Killed\n" : "Terminated\n";
      ASSERT_TRUE(err.ends_with(said)) << err;
      err.resize(err.size() - said.size());
    }
    // The notice, then only what the unit starter itself logs: after a failed
    // start it asks for a reset, and the manager has dropped the unit by then.
    const std::string notice = c.notice ? "cgroup " + c.path + " not found, creating new" : "";
    EXPECT_EQ(err.substr(0, notice.size()), notice) << err;
    const std::string logged = err.substr(std::min(notice.size(), err.size()));
    if (c.path == "Rampart-broken.slice") {
      EXPECT_NE(logged.find("\tWARN\tfailed to reset failed state of unit Rampart-broken.slice: ResetFailedUnit: "
                            "org.freedesktop.systemd1.NoSuchUnit: "),
                std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    const size_t at = out.find("0::");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string group = out.substr(at + 3, out.find('\n', at) - at - 3);
    if (c.cgroup.empty()) {
      EXPECT_EQ(group.rfind("/system.slice/run-", 0), 0u) << group;
    } else {
      EXPECT_EQ(group, c.cgroup);
    }
    // Reports, in order: the placement error, then the command's failure.
    std::vector<std::string> want;
    if (!c.refused.empty()) want.push_back(c.refused);
    if (c.status != 0) want.push_back("Command \"sh\" returned non-zero code " + std::to_string(c.status) + ",");
    auto reqs = sentry->Requests();
    ASSERT_EQ(reqs.size() - before, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string message = EventOf(reqs[before + i].body).value("message", "");
      EXPECT_EQ(message.substr(0, want[i].size()), want[i]) << message;
    }
  }

  // The unit as created: the wrapper's properties, placed by Wants=.
  const std::string unit = "Rampart-nightly.slice";
  EXPECT_EQ(box_.Show(unit, "ActiveState"), "active");
  EXPECT_EQ(box_.Show(unit, "Transient"), "yes");
  EXPECT_EQ(box_.Show(unit, "Description"), "cgroup Rampart-nightly.slice");
  for (const char* p : {"CPUAccounting", "MemoryAccounting", "IOAccounting"}) EXPECT_EQ(box_.Show(unit, p), "yes") << p;
  EXPECT_EQ(box_.Show(unit, "Wants"), "system.slice");
  EXPECT_EQ(box_.Show(unit, "CollectMode"), "inactive-or-failed");
  const std::string journal = box_.Journal();
  EXPECT_NE(journal.find("Trying to enqueue job Rampart-nightly.slice/start/replace"), std::string::npos);
  // The limited scope did end failed before its name was used again.
  EXPECT_NE(journal.find("timed.scope: Failed with result 'timeout'."), std::string::npos);
  // The unit file the manager wrote for it holds what it accepted.
  std::string file;
  ASSERT_EQ(box_.Exec({"cat", "/run/systemd/transient/" + unit}, &file), 0) << file;
  for (const char* line : {"Description=cgroup Rampart-nightly.slice\n", "DefaultDependencies=no\n",
                           "MemoryAccounting=yes\n", "CPUAccounting=yes\n", "IOAccounting=yes\n",
                           "Wants=system.slice\n"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line << " missing in\n" << file;
  }
}

// Accounting of the units systemd made below the watched slices, in both
// kinds of host: a busy command placed by scoperun shows CPU, services of
// both slices have their rows, and scoperun's run-time reports arrive over
// the daemon's socket as "ExecutionTime" rows of the reported slice.
class BoxAccounting : public Box, public ::testing::WithParamInterface<Mode> {};

TEST_P(BoxAccounting, UnitsBelowTheWatchedSlicesAreReported) {
  const Mode mode = GetParam();
  Boot(mode);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "60s", "-collect", "1s", "-save", "2s", "-report", "4s"}));
  int rc = -1;
  std::string out = box_.Systemctl({"start", kUnit}, &rc);
  ASSERT_EQ(rc, 0) << out << box_.Journal(kUnit);
  const std::string main_pid = box_.Show(kUnit, "MainPID");
  ASSERT_TRUE(std::filesystem::exists(Sb("/run/castellan-eventrelay/time.sock"))) << Log();

  for (const auto& [unit, slice] : {std::pair{"evr-web", "Rampart.slice"}, {"evr-batch", "Tessera.slice"}}) {
    // a second of work, then idle
    ASSERT_EQ(box_.Exec({"systemd-run", "--unit", unit, "--slice", slice, "sh", "-c",
                         "timeout 1 sh -c 'while :; do :; done'; exec sleep 300"},
                        &out),
              0)
        << out;
  }
  // The busy command: on the v1 road scoperun makes a group in every v1
  // hierarchy; on cgroup v2 the manager makes a slice below Rampart.slice.
  const bool hybrid = mode == Mode::kHybrid;
  const std::string place = hybrid ? "Rampart.slice/evr-busy.scope" : "Rampart-busy.slice";
  const std::string busy_key = hybrid ? "/Rampart.slice/evr-busy.scope/" : "/Rampart.slice/Rampart-busy.slice/";
  const std::map<std::string, std::string> env = {{"EVENTRELAY_ROOT", SbIn("")}};
  std::string err;
  ASSERT_EQ(box_.Run({SbIn("/usr/bin/scoperun"), "--accounting", place, "--report-time", "--report-slice",
                      "Tessera.slice", "--command", "sh", "--", "-c",
                      "cat /proc/self/cgroup; timeout 3 sh -c 'while :; do :; done'; exit 0"},
                     env, &out, &err),
            0)
      << err;
  std::istringstream lines(out);
  int v1 = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string group = line.substr(line.rfind(':') + 1);
    if (line.rfind("0::", 0) == 0) {
      if (!hybrid) {
        EXPECT_EQ(group, "/Rampart.slice/Rampart-busy.slice");
      }
      continue;
    }
    if (!hybrid || group == "/") continue;  // hierarchies the box doesn't mount stay the host's
    ++v1;
    EXPECT_EQ(group, "/Rampart.slice/evr-busy.scope") << line;
  }
  if (hybrid) {
    EXPECT_GE(v1, 5) << out;
  }
  ASSERT_EQ(box_.Run({SbIn("/usr/bin/scoperun"), "--report-time", "--report-slice", "Tessera.slice", "--command",
                      "true"},
                     env, &out, &err),
            0)
      << err;

  // Rows of every report so far: the largest "max" of each group and metric,
  // and the number of run times.
  std::map<std::string, double> max;
  uint64_t runs = 0;
  std::vector<OJson> rows;
  auto collect = [&] {
    max.clear();
    rows.clear();
    runs = 0;
    std::string decode_err;
    for (const auto& r : Records(DecodeSpool(Sb("/var/castellan/gw.dir"), &decode_err), "CGROUP_ACCOUNTING_STATS")) {
      for (const auto& row : r) {
        rows.push_back(row);
        const std::string k = row["slice"].get<std::string>() + " " + row["metric"].get<std::string>();
        max[k] = std::max(max.count(k) ? max[k] : 0.0, row["max"].get<double>());
        if (row["metric"] == "ExecutionTime" && row["slice"] == "Tessera.slice") {
          runs += row["measurements"].get<uint64_t>();
        }
      }
    }
  };
  ASSERT_TRUE(Eventually(
      [&] {
        collect();
        return runs >= 2 && max[busy_key + " CpuTotalMax"] > 0 &&
               (hybrid || max["/Tessera.slice/evr-batch.service/ CpuTotalMax"] > 0);
      },
      40s))
      << Log();
  ExpectCleanStop(main_pid);
  collect();  // with the last report, sent on the way out

  EXPECT_EQ(runs, 2u);
  for (const auto& row : rows) {
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys, (std::vector<std::string>{"slice", "metric", "timestamp_from", "timestamp_to", "measurements",
                                              "mean", "variance", "min", "max", "total", "percentile25",
                                              "percentile50", "percentile75", "percentile90", "percentile95"}));
    EXPECT_LE(row["timestamp_from"].get<int64_t>(), row["timestamp_to"].get<int64_t>()) << row.dump();
    EXPECT_NEAR(row["total"].get<double>(), row["mean"].get<double>() * row["measurements"].get<double>(),
                1e-3 * std::abs(row["total"].get<double>()) + 1e-6)
        << row.dump();
  }
  // The busy run took about 3 s, in nanoseconds.
  EXPECT_GT(max["Tessera.slice ExecutionTime"], 2.5e9);
  EXPECT_LT(max["Tessera.slice ExecutionTime"], 30e9);
  EXPECT_GT(max[busy_key + " CpuTotalMax"], 0) << busy_key;
  // The services systemd made: found below their slices and read where the
  // walk found them. On v1 they count their processes and memory (systemd
  // makes no cpuacct group for them where cpu and cpuacct are mounted apart,
  // as on this kind of host); this host's cgroup2 tree has no controllers,
  // so on v2 the core cpu.stat is what they show.
  for (const char* key : {"/Rampart.slice/evr-web.service/", "/Tessera.slice/evr-batch.service/"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(max.count(std::string(key) + " PIDs"));
    if (hybrid) {
      EXPECT_GE(max[std::string(key) + " PIDs"], 1);
      EXPECT_GT(max[std::string(key) + " MemoryTotalRSS"], 0);
    } else {
      EXPECT_GT(max[std::string(key) + " CpuTotalMax"], 0);
    }
  }
  if (!hybrid) {
    EXPECT_GT(max["Rampart.slice CpuTotalMax"], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BoxAccounting, ::testing::Values(Mode::kHybrid, Mode::kUnified),
                         [](const auto& info) { return std::string(SystemdBox::ModeName(info.param)); });

}  // namespace
}  // namespace evr::e2e
