/*
 * Checks loading of the rules file, the kinds drawn from rule names and the warning about long
 * names. The RulesFile fixture gives each of its tests a new temporary directory, where Write puts
 * the YAML text that Load then reads from disk. Tests that need no file stand outside the fixture.
 */
#include "config/rules.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace evr::config {
namespace {

class RulesFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    std::string p = dir_ + "/rules.yaml";
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. An earlier file is overwritten, which lets one test call Write
    // repeatedly.
    std::ofstream(p) << content;
    return p;
  }
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/rulesXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Keys the loader does not know, both at the top and inside a rule, must not cause an error.
TEST_F(RulesFile, LoadsGroupsAndRules) {
  auto r = Load(Write(R"(groups:
  ipv4: 5
  ipv6: 5
extra: ignored
rules:
  ssh:
    id: 7
    severity: 2
    name: "SSH scan"
    other: x
  reqwarden_web:
    id: 8
    name: web
)"));
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(r.groups.IPv4, 5);
  EXPECT_EQ(r.groups.IPv6, 5);
  // The size is asserted first because operator[] below would insert a missing name and hide its
  // absence.
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules["ssh"].ID, 7);
  EXPECT_EQ(r.rules["ssh"].Name, "SSH scan");
  // This rule has no severity key, so the field keeps its default.
  EXPECT_EQ(r.rules["reqwarden_web"].Severity, 0);
}

TEST_F(RulesFile, DecodingErrors) {
  const char* bad[] = {
      "groups:\n  ipv4: 70000\n",         // out of uint16 range
      "groups:\n  ipv4: -1\n",            // negative
      "groups:\n  ipv4: five\n",          // text
      "rules:\n  a:\n    id: 1.5\n",      // fraction
      "rules:\n  a:\n    id: [1]\n",      // sequence
      "rules: [a, b]\n",                  // rules not a mapping
      "",                                 // empty file
      "groups: {ipv4: 1\n",               // malformed YAML
      "groups:\n  ipv4: \"5\"\n",          // quoted numbers are text
      "groups:\n  ipv6: '5'\n",
      "rules:\n  a:\n    id: \"7\"\n",
      "rules:\n  a:\n    severity: !!str 2\n",
  };
  for (const char* content : bad) {
    // Only the presence of an error is checked, so the wording may change without breaking this
    // test.
    auto r = Load(Write(content));
    EXPECT_FALSE(r.err.ok()) << content;
  }
}

// A missing rules section is valid and differs from the empty file, which fails.
TEST_F(RulesFile, OnlyGroupsGivesNoRules) {
  auto r = Load(Write("groups:\n  ipv4: 3\n  ipv6: 3\n"));
  ASSERT_TRUE(r.err.ok());
  EXPECT_TRUE(r.rules.empty());
}

TEST(RulesFileMissing, OpenErrorIsReturned) {
  auto r = Load("/nonexistent/rules.yaml");
  // The error has to keep the errno of the failed open, so that a missing file can be told from
  // other failures.
  EXPECT_TRUE(r.err.IsNotFound());
}

TEST(RuleType, ByName) {
  struct Case {
    const char* name;
    RuleType type;
    const char* list;
  } cases[] = {
      {"cstl-outgoing-blocked", RuleType::Outgoing, "cstl-outgoing-blocked"},
      // Outgoing traffic by its prefix, yet an incoming rule: gets no packets.
      {"cstl-outgoing-blocked-2", RuleType::Incoming, "cstl-outgoing-blocked-2"},
      {"reqwarden_web", RuleType::Request, "web"},
      {"reqwarden_", RuleType::Request, ""},
      {"REQWARDEN_web", RuleType::Incoming, "REQWARDEN_web"},
      {"ssh", RuleType::Incoming, "ssh"},
  };
  // Both functions run on each name, since only the request prefix may be cut off: "reqwarden_web"
  // gives "web", while the upper-case spelling is an incoming rule and stays whole.
  for (const auto& c : cases) {
    EXPECT_EQ(Type(c.name), c.type) << c.name;
    EXPECT_EQ(ExtractIPList(c.name), c.list) << c.name;
  }
}

// A packet rule named longer than the kernel's 127-byte log prefix can never
// match; request rules are matched by list name and may be longer.
TEST(RuleWarnings, PacketRuleNamesLongerThanALogPrefix) {
  // The two names sit on either side of the limit: 127 bytes must pass and 128 must be reported.
  // The request rule has 138 bytes and must still give no warning.
  const std::string at_limit(127, 'a'), over(128, 'b');
  Rules rules = {{at_limit, {}}, {over, {}}, {"reqwarden_" + over, {}}, {"ssh", {}}};
  EXPECT_EQ(Warnings(rules), std::vector<std::string>{"rule \"" + over +
                                                       "\": the name is 128 bytes long, but a firewall log prefix "
                                                       "holds at most 127: no logged packet can name this rule"});
}

TEST(RuleType, OutgoingTrafficByPrefix) {
  EXPECT_TRUE(isOutgoing("cstl-outgoing-blocked"));
  EXPECT_TRUE(isOutgoing("cstl-outgoing-blocked-2"));
  EXPECT_TRUE(isOutgoing("x-outgoing-y"));
  // The search is case-sensitive and needs the whole word, so a capital letter or a missing last
  // one is no match.
  EXPECT_FALSE(isOutgoing("Outgoing"));
  EXPECT_FALSE(isOutgoing("outgoin"));
  EXPECT_FALSE(isOutgoing(""));
}

}  // namespace
}  // namespace evr::config
