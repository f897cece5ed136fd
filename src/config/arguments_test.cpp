/*
 * Checks option parsing, duration text and program names through the public functions. ParseArgs
 * runs one command line against a fresh Arguments and captures the printed text in memory, so a
 * test can look at fields, error and output together. The duration and program name tests call
 * their functions directly and share no state.
 */
#include "config/arguments.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "config/flagset.h"

namespace evr::config {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  Arguments a;
  Error err;
  std::string out;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  p.err = p.a.Parse("eventrelay", args, f);
  // Only a flush or close brings buf and len up to date, so the stream is closed before they are
  // read. The buffer then belongs to the caller, hence the free.
  fclose(f);
  p.out.assign(buf, len);
  free(buf);
  return p;
}

TEST(Arguments, Defaults) {
  Parsed p = ParseArgs({});
  ASSERT_TRUE(p.err.ok());
  EXPECT_FALSE(p.a.Version);
  EXPECT_EQ(p.a.ConfigFilePath, "/etc/castellan/eventrelay.conf");
  EXPECT_EQ(p.a.PidFilePath, "/var/run/castellan-eventrelay.pid");
  EXPECT_EQ(p.a.CollectInterval, 10s);
  EXPECT_EQ(p.a.SaveInterval, 1h);
  EXPECT_EQ(p.a.ReportInterval, 24h);
  EXPECT_EQ(p.a.IncidentSubmitPeriod, 1min);
  EXPECT_EQ(p.a.GraceInterval, 1min);
}

TEST(Arguments, OptionForms) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-submit=30s"}, {"-submit", "30s"}, {"--submit=30s"}, {"--submit", "30s"}}) {
    Parsed p = ParseArgs(args);
    ASSERT_TRUE(p.err.ok()) << args[0] << ": " << p.err.Message();
    EXPECT_EQ(p.a.IncidentSubmitPeriod, 30s) << args[0];
  }
  // -report takes the next argument as its value, 60 + 30 = 90 minutes, while -no-daemon takes
  // none.
  Parsed p = ParseArgs({"-no-daemon", "-report", "1h30m", "extra", "-version"});
  ASSERT_TRUE(p.err.ok());
  EXPECT_TRUE(p.a.NoDaemon);
  EXPECT_EQ(p.a.ReportInterval, 90min);
  EXPECT_FALSE(p.a.Version);  // parsing stopped at "extra"

  // Assigning a new Parsed starts Version from false again, so the last check shows that "--"
  // ended the options.
  p = ParseArgs({"-trace-logging=false", "--", "-version"});
  ASSERT_TRUE(p.err.ok());
  EXPECT_FALSE(p.a.TraceLogging);
  EXPECT_FALSE(p.a.Version);

  p = ParseArgs({"-no-daemon", "false"});  // a boolean takes a value only after "="
  ASSERT_TRUE(p.err.ok());
  EXPECT_TRUE(p.a.NoDaemon);
}

TEST(Arguments, Errors) {
  // -h and -help reach the help error because no option is registered under either name. The first
  // row shows that a valid option ahead of a bad one does not hide the error.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-submit", "30"}, "invalid value \"30\" for flag -submit: parse error"},
      {{"-submit"}, "flag needs an argument: -submit"},
      {{"-no-daemon=maybe"}, "invalid boolean value \"maybe\" for -no-daemon: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.err.Message(), c.error);
    // Usage text names the program and every option with help and default.
    EXPECT_NE(p.out.find("Usage of eventrelay:"), std::string::npos);
    // The one-minute default appears in the form FormatDuration gives it, with the zero seconds
    // written out.
    EXPECT_NE(p.out.find("incident submit period (default 1m0s)"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("path to configuration file (default \"/etc/castellan/eventrelay.conf\")"),
              std::string::npos);
  }
}

TEST(Duration, ParseAndFormat) {
  // Each row is parsed and its value formatted again, so text is the normal form and not the
  // input: "90s" comes back as "1m30s".
  struct Case {
    const char* in;
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {"90s", 90s, "1m30s"},      {"1h30m", 90min, "1h30m0s"}, {"1.5h", 90min, "1h30m0s"},
      {"0", 0s, "0s"},            {"24h", 24h, "24h0m0s"},     {"100ms", 100ms, "100ms"},
      {"1.5s", 1500ms, "1.5s"},   {"-2m", -2min, "-2m0s"},     {"1us", 1us, "1\xc2\xb5s"},
      {"2h45m10s", 2h + 45min + 10s, "2h45m10s"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.d) << c.in;
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.in;
  }
  // Some of these fail late: "1.h2" reads one hour and then finds 2 without a unit, and
  // "9999999999h" has a known unit but exceeds 64-bit nanoseconds.
  for (const char* bad : {"", "5", "h", "1x", "1.h2", "--1s", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

TEST(ProgramName, LastPathElement) {
  EXPECT_EQ(ProgramName("/usr/sbin/eventrelay"), "eventrelay");
  EXPECT_EQ(ProgramName("eventrelay"), "eventrelay");
  EXPECT_EQ(ProgramName("/usr/sbin/eventrelay//"), "eventrelay");
  EXPECT_EQ(ProgramName("///"), "/");
  EXPECT_EQ(ProgramName(""), ".");
}

}  // namespace
}  // namespace evr::config
