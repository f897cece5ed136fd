#include "core/fault.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace evr {

std::string LogSiteForQuickStack(int skip, int max);

// Exported (the test links with exported symbols), so the dynamic symbol
// table names it.
[[gnu::noinline]] std::string LogSiteForQuickStack(int skip, int max) {
  std::string s = QuickStack(skip, max);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return s;
}

namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

TEST(QuickStack, NamesExportedFramesAndGivesObjectOffsets) {
  std::string s = LogSiteForQuickStack(0, 32);
  auto lines = Lines(s);
  ASSERT_GE(lines.size(), 4u) << s;
  ASSERT_EQ(lines.size() % 2, 0u) << s;
  // Innermost first: the caller of QuickStack.
  EXPECT_NE(lines[0].find("LogSiteForQuickStack"), std::string::npos) << s;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string self(exe, static_cast<size_t>(n));
  EXPECT_EQ(lines[1].rfind("\t" + self + "+0x", 0), 0u) << lines[1];
  for (size_t i = 1; i < lines.size(); i += 2) {
    ASSERT_FALSE(lines[i].empty());
    EXPECT_EQ(lines[i][0], '\t') << s;
  }
}

TEST(QuickStack, SkipsAndLimitsFrames) {
  auto all = Lines(LogSiteForQuickStack(0, 32));
  auto skipped = Lines(LogSiteForQuickStack(1, 32));
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(skipped.size(), all.size() - 2);
  EXPECT_EQ(skipped[0], all[2]);
  EXPECT_EQ(Lines(LogSiteForQuickStack(0, 2)).size(), 4u);
  EXPECT_EQ(QuickStack(0, 0), "");
}

}  // namespace
}  // namespace evr
