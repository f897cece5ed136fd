/*
 * Checks the option parser with two tables of command lines, one accepted and one rejected. Both
 * tests go through ParseArgs, which runs ParseOptions with a fixed default DSN and captures what
 * it prints in memory. The accepted cases compare each resulting field and expect no output; the
 * rejected ones look for the complaint and the usage text.
 */
#include "scoperun/options.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace evr::scoperun {
namespace {

using Args = std::vector<std::string>;

// What one ParseOptions call left behind: its error, the options and the captured text. After an
// error opts still holds its defaults.
struct Parsed {
  Error err;
  Options opts;
  std::string output;
};

Parsed ParseArgs(const Args& args) {
  Parsed p;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  p.err = ParseOptions(args, "https://k@default.invalid/1", &p.opts, out);
  // The stream sets buf and len when it is flushed or closed, so it has to be closed before they
  // are read. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  p.output.assign(buf, len);
  std::free(buf);
  return p;
}

TEST(ScoperunOptionsTest, AcceptedCommandLines) {
  struct Case {
    Args args;
    std::string command;
    Args cmd_args;
    bool report_time;
    std::string slice;
    std::string accounting;
    std::string sentry;
  };
  // Must stay equal to the DSN that ParseArgs passes in; cases without --sentry expect it back.
  const std::string def = "https://k@default.invalid/1";
  const Case cases[] = {
      {{"--command", "sh", "--", "-c", "exit 7"}, "sh", {"-c", "exit 7"}, false, "", "", def},
      {{"--command=sh", "a", "--report-time", "b", "--report-slice", "x.slice"}, "sh", {"a", "b"}, true, "x.slice", "", def},
      {{"a", "--accounting=/x-y.slice", "--command", "ls", "--report-slice=", "z"}, "ls", {"a", "z"}, false, "", "/x-y.slice", def},
      {{"--report-time=false", "--command", "x", "--sentry=http://k@h/2"}, "x", {}, false, "", "", "http://k@h/2"},
      {{"--report-time=true", "--command", "x", "-", "--", "--command", "--"}, "x", {"-", "--command", "--"}, true, "", "", def},
      // a string option takes the next argument whatever it looks like
      {{"--command", "--report-time"}, "--report-time", {}, false, "", "", def},
      // the last value of a repeated option wins
      {{"--command", "a", "--command=b"}, "b", {}, false, "", "", def},
      {{}, "", {}, false, "", "", def},
  };
  for (const auto& c : cases) {
    // Names the failing command line in the message, as all cases share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseArgs(c.args);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.opts.command, c.command);
    EXPECT_EQ(p.opts.args, c.cmd_args);
    EXPECT_EQ(p.opts.report_time, c.report_time);
    EXPECT_EQ(p.opts.report_slice, c.slice);
    EXPECT_EQ(p.opts.accounting, c.accounting);
    EXPECT_EQ(p.opts.sentry, c.sentry);
  }
}

TEST(ScoperunOptionsTest, RejectedCommandLinesPrintTheComplaintAndUsage) {
  struct Case {
    Args args;
    std::string complaint;  // "" for help
  };
  const Case cases[] = {
      {{"--command"}, "flag needs an argument: --command"},
      {{"--command", "x", "--nope"}, "unknown flag: --nope"},
      {{"--command", "x", "-c", "exit"}, "unknown shorthand flag: 'c' in -c"},
      {{"--report-time=maybe"}, "invalid argument \"maybe\" for \"--report-time\" flag"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--help"}, ""},
      {{"--command", "x", "-h"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseArgs(c.args);
    ASSERT_TRUE(p.err);
    // An empty complaint marks a help request, so the error must be ErrHelp exactly in those
    // cases.
    EXPECT_EQ(p.err.Is(ErrHelp), c.complaint.empty());
    if (!c.complaint.empty()) {
      // A substring search, so a case may give just the start of a message, as the one for "maybe"
      // does.
      EXPECT_NE(p.output.find(c.complaint), std::string::npos) << p.output;
    }
    EXPECT_NE(p.output.find("Usage of scoperun:"), std::string::npos);
    // Every option's help text has to appear, after a complaint as well as after a help request. A
    // changed text in the option table needs the same change here.
    for (const char* help : {"command to run", "cgroup path to place the process into",
                             "report time that took subprocess to finish", "slice name to report",
                             "custom sentry DSN"}) {
      EXPECT_NE(p.output.find(help), std::string::npos) << help;
    }
  }
}

}  // namespace
}  // namespace evr::scoperun
