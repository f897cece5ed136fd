/*
 * Exercises sentryLogging end to end: each report goes through a real reporter client to a local
 * TestServer, and the received envelopes are parsed back to JSON and compared. The cases share the
 * server's list of requests as evidence, both of what was sent and of what was held back. The
 * server is declared before the logger in each case, so it outlives the client that sends to it.
 */
#include "scoperun/sentry.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fault.h"
#include "core/version.h"
#include "reporter/reporter.h"
#include "reporter/test_server.h"

namespace evr::scoperun {
namespace {

using nlohmann::json;
using reporter::testing::TestServer;
using namespace std::chrono_literals;

// The event item of an envelope (header line, item header line, payload).
json EventOf(const reporter::testing::Request& r) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound is inclusive so that a body ending in a line feed still terminates through the npos
  // branch: "h\ni\np\n" gives four entries, the last one empty.
  while (start <= r.body.size()) {
    size_t nl = r.body.find('\n', start);
    lines.push_back(r.body.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Too few lines give a null value and an unparsable payload a discarded one, neither by
  // exception, so the caller's expectations fail instead.
  if (lines.size() < 3) return json();
  return json::parse(lines[2], nullptr, false);
}

TEST(ScoperunSentryLoggingTest, ReportsCarryTheWrapperContext) {
  TestServer server;
  sentryLogging s(server.DSN(), true, NewReporterClient);
  ASSERT_FALSE(s.Init());
  EXPECT_FALSE(s.ClientStarted());  // nothing to report yet: no client

  s.Catch(Error::New("failed to start \"x\": no such file"));
  ContextMap ctx{{"command", "sh -c exit 7"}, {"error", "exit status 7"}};
  s.CatchWithContext("Command \"sh\" returned non-zero code 7,\n\t\tStdout: ,\n\t\tStderr: \n", &ctx);
  // Sends are synchronous: both are at the server when the calls return.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);

  json first = EventOf(reqs[0]);
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["message"], "failed to start \"x\": no such file");
  // Compares the whole object, so an extra key fails too: a plain error carries the version entry
  // alone.
  EXPECT_EQ(first["contexts"]["process wrapper"], (json{{"wrapper version", kBuildVersion}}));

  json second = EventOf(reqs[1]);
  EXPECT_EQ(second["level"], "error");
  EXPECT_EQ(second["message"], "Command \"sh\" returned non-zero code 7,\n\t\tStdout: ,\n\t\tStderr: \n");
  EXPECT_EQ(second["contexts"]["process wrapper"],
            (json{{"command", "sh -c exit 7"}, {"error", "exit status 7"}, {"wrapper version", kBuildVersion}}));
  // The caller's map is left as it was (each report has its own scope).
  EXPECT_EQ(ctx.size(), 2u);
}

TEST(ScoperunSentryLoggingTest, NothingIsSentWhenDisabledOrWithoutContent) {
  TestServer server;
  sentryLogging off(server.DSN(), false, NewReporterClient);
  off.Catch(Error::New("x"));
  ContextMap ctx{{"command", "c"}};
  off.CatchWithContext("m", &ctx);
  off.CatchPanic(std::make_exception_ptr(Fault("boom")));
  EXPECT_FALSE(off.ClientStarted());

  sentryLogging on(server.DSN(), true, NewReporterClient);
  ASSERT_FALSE(on.Init());
  on.Catch(Error());                 // success is nothing to report
  on.CatchWithContext("m", nullptr);  // no context map
  on.CatchPanic(nullptr);
  EXPECT_FALSE(on.ClientStarted());
  // The wait gives a stray report 200 ms to turn up before its absence is believed.
  EXPECT_FALSE(server.WaitFor(1, 200ms));
}

TEST(ScoperunSentryLoggingTest, InitRejectsAMalformedDSN) {
  // Among these, the ftp entry has a key, host and project but the wrong scheme, and the https one
  // lacks the key.
  for (const char* dsn : {"", "not a dsn", "ftp://k@h/1", "https://h/1"}) {
    sentryLogging s(dsn, true, NewReporterClient);
    EXPECT_TRUE(s.Init()) << dsn;
  }
  sentryLogging s(reporter::DefaultDSN(), true, NewReporterClient);
  EXPECT_FALSE(s.Init());
}

TEST(ScoperunSentryLoggingTest, FaultsGoOutAsUnhandledExceptionsAndGoOn) {
  TestServer server;
  sentryLogging s(server.DSN(), true, NewReporterClient);
  ASSERT_FALSE(s.Init());
  SetFaultHandler([&s](std::exception_ptr fault) { s.CatchPanic(fault); });
  EXPECT_THROW(RunGuarded([] { throw Fault("broken invariant"); }), Fault);
  // The handler holds s by reference, so it is removed before s goes out of scope and before an
  // assertion can leave the test early.
  SetFaultHandler(nullptr);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  json ev = EventOf(reqs[0]);
  ASSERT_TRUE(ev.contains("exception")) << ev.dump();
  const json& values = ev["exception"]["values"];
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["value"], "broken invariant");
  EXPECT_EQ(values[0]["mechanism"]["handled"], false);
  // Faults go out without the wrapper context that the other two kinds of report carry.
  EXPECT_FALSE(ev.contains("contexts") && ev["contexts"].contains("process wrapper"));
}

TEST(ScoperunSentryLoggingTest, ConcurrentReportsAllArrive) {
  TestServer server;
  sentryLogging s(server.DSN(), true, NewReporterClient);
  ASSERT_FALSE(s.Init());
  // Init builds no client, so the two threads also race to build it with their first reports; 2 x
  // 5 reports must arrive.
  std::thread a([&] { for (int i = 0; i < 5; ++i) s.Catch(Error::New("a")); });
  std::thread b([&] { for (int i = 0; i < 5; ++i) s.Catch(Error::New("b")); });
  a.join();
  b.join();
  EXPECT_EQ(server.Requests().size(), 10u);
}

}  // namespace
}  // namespace evr::scoperun
