// The packaged unit's stop, reload and descriptor store under a real systemd
// (the machine's own, as PID 1 of a throw-away box): a stop for good counts
// what was sent in its last moment, a reload checks the rules file the
// running daemon loads and a refusal shows in the unit's status, and the
// daemon keeps its sockets only where the unit's store has room for them.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/system_harness.h"
#include "e2e/systemd_box.h"

namespace evr::e2e {
namespace {

using namespace std::chrono_literals;

const char kUnit[] = "eventrelay.service";

const char kRules[] = R"(groups:
  ipv4: 7
  ipv6: 7
rules:
  ssh:
    id: 11
    name: SSH scan
  reqwarden_black:
    id: 15
    name: Blocked web request
)";
// The same with a mistake on line 12.
const std::string kBadRules = std::string(kRules) + "  more:\n    id: x2\n";

class ServiceBox : public ServiceInBoxTest {
 protected:
  void Install(const std::vector<std::string>& args) { InstallWithRules(args, kRules); }
  void Systemctl(const std::vector<std::string>& args) {
    int rc = -1;
    std::string out = box_.Systemctl(args, &rc);
    ASSERT_EQ(rc, 0) << out << box_.Journal(kUnit) << Log();
  }
  std::vector<OJson> Spool() {
    std::string err;
    auto files = DecodeSpool(Sb("/var/castellan/gw.dir"), &err);
    EXPECT_EQ(err, "");
    return files;
  }
};

// The unit waits for the daemon's readiness while its blocked-request socket
// cannot be handed to its user: "systemctl status" says what it waits for
// (the status text, and the daemon's line in the unit's journal) instead of
// a bare "activating (start)".
TEST_F(ServiceBox, WhatTheStartWaitsForIsInTheStatusAndTheJournal) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "1h"}));
  ASSERT_EQ(box_.DropIn("owner", "[Service]\nEnvironment=EVENTRELAY_REQWARDEN_OWNER=evr-no-such-user\n"), "");
  ASSERT_EQ(box_.Exec({"systemctl", "start", "--no-block", kUnit}), 0);
  const std::string waiting = "waiting for the blocked-request socket: user: unknown user evr-no-such-user";
  EXPECT_TRUE(Eventually([&] { return box_.Show(kUnit, "StatusText") == waiting; }, 20s))
      << box_.Show(kUnit, "StatusText") << "\n" << box_.Journal(kUnit) << Log();
  EXPECT_EQ(box_.Show(kUnit, "ActiveState"), "activating");
  const std::string status = box_.Systemctl({"status", kUnit});
  EXPECT_NE(status.find("Status: \"" + waiting + "\""), std::string::npos) << status;
  EXPECT_NE(box_.Journal(kUnit).find("not ready yet, " + waiting), std::string::npos) << box_.Journal(kUnit);
  Systemctl({"stop", kUnit});
}

// A stop for good right after a short burst: every blocked request and the
// run-time report sent before "systemctl stop" is counted, although the
// manager drops the kept sockets (and what waits in them) once the unit is
// inactive.
TEST_F(ServiceBox, AStopForGoodCountsWhatWasSentInItsLastMoment) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "1h", "-collect", "1s", "-save", "1h", "-report", "24h"}));
  Systemctl({"start", kUnit});
  std::string out, err;
  // One process inside the box sends the datagrams and, through scoperun,
  // a run-time report; the stop follows at once.
  const std::map<std::string, std::string> env = {{"EVENTRELAY_ROOT", SbIn("")}};
  ASSERT_EQ(box_.Run({"/bin/sh", "-c",
                      "python3 -c 'import socket, sys\n"
                      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                      "for i in range(40): s.sendto(b\"evlog: 198.51.100.%d|black|2026-01-02T03:04:05Z\" % (i % 8), "
                      "sys.argv[1])' \"$1\" && \"$2\" --report-time --report-slice Tessera.slice --command true",
                      "burst", SbIn("/var/run/castellan-reqwarden-eventrelay.socket"), SbIn("/usr/bin/scoperun")},
                     env, &out, &err),
            0)
      << err;
  Systemctl({"stop", kUnit});

  long requests = 0;
  for (const OJson& list : Records(Spool(), "EVENTRELAY_LOG"))
    for (const OJson& i : list)
      if (i["rule_id"] == 15) requests += i["stats"]["times"].get<long>();
  EXPECT_EQ(requests, 40) << Log();
  uint64_t runs = 0;
  for (const OJson& rows : Records(Spool(), "CGROUP_ACCOUNTING_STATS"))
    for (const OJson& row : rows)
      if (row["metric"] == "ExecutionTime" && row["slice"] == "Tessera.slice") runs += row["measurements"].get<uint64_t>();
  EXPECT_EQ(runs, 1u) << Log();
}

// ExecStart customised with -config: "systemctl reload" checks that file,
// not the default one, and fails with the reason when it has a mistake; a
// refusal by the daemon itself (SIGHUP sent directly) shows in the unit's
// status text.
TEST_F(ServiceBox, AReloadChecksTheFileTheDaemonRunsAndShowsARefusal) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "1h"}));
  const std::string custom = "/etc/castellan/custom.conf";
  WriteFile(Sb(custom), kRules);
  WriteFile(Sb("/etc/castellan/eventrelay.conf"), kBadRules);  // not the daemon's
  ASSERT_EQ(box_.DropIn("zz-config", "[Service]\nExecStart=\nExecStart=" + SbIn("/usr/sbin/eventrelay") +
                                         " -submit 1h -config " + custom + "\n"),
            "");
  Systemctl({"start", kUnit});
  const std::string pid = box_.Show(kUnit, "MainPID");

  Systemctl({"reload", kUnit});
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "\tINFO\tstarted\n") == 2; }, 30s)) << Log();
  EXPECT_EQ(box_.Show(kUnit, "MainPID"), pid);

  WriteFile(Sb(custom), kBadRules);
  int rc = -1;
  std::string out = box_.Systemctl({"reload", kUnit}, &rc);
  EXPECT_NE(rc, 0) << out;
  const std::string reason = SbIn(custom) + ": line 12: cannot unmarshal !!str `x2` into int64";
  const std::string journal = box_.Journal(kUnit);
  EXPECT_NE(journal.find("reload refused: " + reason), std::string::npos) << journal;
  EXPECT_EQ(Count(Log(), "\tINFO\tstarted\n"), 2u);

  ASSERT_EQ(box_.Exec({"systemctl", "kill", "--kill-whom=main", "--signal=SIGHUP", kUnit}), 0);
  EXPECT_TRUE(Eventually([&] { return box_.Show(kUnit, "StatusText") == "reload refused: " + reason; }, 10s))
      << box_.Show(kUnit, "StatusText") << "\n" << Log();
  EXPECT_EQ(box_.Show(kUnit, "ActiveState"), "active");
  EXPECT_EQ(box_.Show(kUnit, "MainPID"), pid);

  // A good file again: the reload goes through and clears the status.
  WriteFile(Sb(custom), kRules);
  Systemctl({"reload", kUnit});
  EXPECT_TRUE(Eventually([&] { return box_.Show(kUnit, "StatusText").empty(); }, 10s))
      << box_.Show(kUnit, "StatusText");
  Systemctl({"stop", kUnit});
}

// The daemon learns the size of its store from the manager: the packaged
// unit's store has room (a restart takes the sockets over), a lower
// FileDescriptorStoreMax set by the operator keeps nothing, and the log
// says why.
TEST_F(ServiceBox, SocketsAreKeptOnlyWhereTheUnitsStoreHasRoom) {
  ASSERT_NO_FATAL_FAILURE(Install({"-submit", "1h"}));
  const std::string too_small =
      "the service manager keeps at most 1 descriptors for this service (3 needed): the sockets are not kept across "
      "restarts";
  struct Case {
    const char* name;
    const char* drop_in;  // nullptr: the unit as packaged
    bool kept;
  } cases[] = {{"as packaged", nullptr, true}, {"FileDescriptorStoreMax=1", "[Service]\nFileDescriptorStoreMax=1\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drop_in) {
      ASSERT_EQ(box_.DropIn("store", c.drop_in), "");
    }
    std::filesystem::remove(Sb("/var/log/castellan/castellan-eventrelay/log.rotate"));
    Systemctl({"start", kUnit});
    Systemctl({"restart", kUnit});
    const std::string log = Log();
    EXPECT_EQ(Count(log, "took over the stored reqwarden socket"), c.kept ? 1u : 0u) << log;
    EXPECT_EQ(Count(log, too_small), c.kept ? 0u : 2u) << log;
    Systemctl({"stop", kUnit});
  }
}

}  // namespace
}  // namespace evr::e2e
