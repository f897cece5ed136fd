// The alert rules the package ships: promtool accepts them and their unit
// tests pass, and every eventrelay_* series they name is one the daemon's
// metrics page really has.
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "eventrelay/metrics.h"

namespace evr::eventrelay {
namespace {

// Accepts and discards every send, so the counting sender can be built without a client.
struct NullSender : api::Sender {
  Error Send(const api::Method&, std::string_view) override { return {}; }
};

// Appends the command's output to out and returns its exit status, or -1 when it could not be
// started or did not exit normally. Reading to the end before pclose keeps the child from blocking
// on a full pipe.
int Shell(const std::string& cmd, std::string& out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const std::string kDir = std::string(EVR_SOURCE_DIR_DEFAULT) + "/packaging/prometheus";

TEST(AlertRulesTest, NameOnlySeriesTheDaemonExposes) {
  NullSender inner;
  CountingSender sender(inner);
  DaemonMetrics::Sources src;
  src.sender = &sender;
  src.incoming_rules = {"ssh"};
  DaemonMetrics page(src);
  std::string text;
  page.Render(text);
  std::set<std::string> exposed;
  // Takes the name from sample lines only: eventrelay_x{rule="ssh"} 0 would give eventrelay_x,
  // while lines starting with # do not match.
  const std::regex sample(R"(^(eventrelay_[a-z_]+)[{ ])");
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::smatch m;
    // Without a final line feed end is npos; the length is then too large and substr cuts it at
    // the end of the text.
    const std::string line = text.substr(start, end - start);
    if (std::regex_search(line, m, sample)) exposed.insert(m[1]);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  auto rules = ReadWholeFile(kDir + "/eventrelay-alerts.yml");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  std::set<std::string> named;
  // Searches the whole file, so a series named in a YAML comment or an annotation must exist too.
  const std::regex name(R"(\beventrelay_[a-z_]+)");
  for (std::sregex_iterator it(rules->begin(), rules->end(), name), e; it != e; ++it) named.insert(it->str());
  // With no names found, the loop below would pass without checking anything.
  ASSERT_FALSE(named.empty());
  for (const std::string& n : named) EXPECT_TRUE(exposed.count(n)) << n << " is not on the daemon's page";
}

TEST(AlertRulesTest, PromtoolChecksAndUnitTests) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  for (const std::string& cmd : std::vector<std::string>{"cd " + kDir + " && /usr/bin/promtool check rules eventrelay-alerts.yml",
                                "cd " + kDir + " && /usr/bin/promtool test rules eventrelay-alerts_test.yml"}) {
    std::string out;
    EXPECT_EQ(Shell(cmd, out), 0) << cmd << "\n" << out;
  }
}

}  // namespace
}  // namespace evr::eventrelay
