/*
 * Runs real commands from a table through Output and compares either the returned text or the
 * exact error message.
 */
#include "api/packages/packages.h"

#include <gtest/gtest.h>

namespace evr::api::packages {
namespace {

TEST(Output, RunsWithoutAShellAndKeepsOutputUnchanged) {
  struct Case {
    std::vector<std::string> argv;
    std::string want_out;  // when want_err is empty
    // Empty marks a case that must succeed, so "true", with both strings empty, expects success
    // without output.
    std::string want_err;
  } cases[] = {
      {{"printf", "1.2-3\n"}, "1.2-3\n", ""},
      {{"printf", "%s", "$(id) ; `x` *"}, "$(id) ; `x` *", ""},  // arguments reach the program as they are
      {{"true"}, "", ""},
      {{"false"}, "", "exit status 1"},
      {{"sh", "-c", "echo partial; exit 3"}, "", "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, "", "signal: Killed"},
      {{"evr-no-such-tool"}, "", "exec \"evr-no-such-tool\": executable file not found in $PATH"},
      {{"sh", "-c", "echo to-stderr >&2; printf x"}, "x", ""},
  };
  for (const Case& c : cases) {
    auto r = Output(c.argv);
    if (c.want_err.empty()) {
      // ASSERT leaves the test on failure, so the next line never dereferences a result that holds
      // an error.
      ASSERT_TRUE(r.ok()) << c.argv[0] << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want_out) << c.argv[0];
    } else {
      ASSERT_FALSE(r.ok()) << c.argv[0];
      EXPECT_EQ(r.error().Message(), c.want_err) << c.argv[0];
    }
  }
}

}  // namespace
}  // namespace evr::api::packages
