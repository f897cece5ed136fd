/*
 * Runs the readers on real files below a temporary directory that is passed to them as the root.
 * The fixture creates that directory before each test and deletes it afterwards, and the tests
 * fill it through Put. Both tests also check that an absent file is reported as not found.
 */
#include "proc/net/net.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace evr::proc::net {
namespace {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs this writable string rather than a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "procnetXXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/proc/net");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the content is written out before
  // a reader opens the file. Opening truncates, so a second Put replaces the first.
  void Put(const std::string& rel, const std::string& content) { std::ofstream(root_ + rel) << content; }
  std::string root_;
};

TEST_F(NetTest, ReadNFConntrack) {
  // The second and third lines have fewer than six fields and must be dropped without an error,
  // leaving two connections.
  Put("/proc/net/nf_conntrack",
      "ipv4     2 tcp      6 431999 ESTABLISHED src=10.0.0.1 dst=10.0.0.2 sport=1 dport=22 [ASSURED] mark=0 use=2\n"
      "short line only\n"
      "\n"
      "ipv6     10 udp      17 29   src=::1   dst=::1 sport=5 dport=53\n");
  auto c = ReadNFConntrack(root_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].NetworkProtocol, 2);
  EXPECT_EQ((*c)[0].TransportProtocol, 6);
  EXPECT_EQ((*c)[0].Timeout, 431999u);
  EXPECT_EQ((*c)[0].State, "ESTABLISHED src=10.0.0.1 dst=10.0.0.2 sport=1 dport=22 [ASSURED] mark=0 use=2");
  EXPECT_EQ((*c)[1].NetworkProtocol, 10);
  EXPECT_EQ((*c)[1].TransportProtocol, 17);
  // The run of spaces after the first address comes back as a single one.
  EXPECT_EQ((*c)[1].State, "src=::1 dst=::1 sport=5 dport=53");

  struct Case {
    std::string content, want;
  } bad[] = {
      {"ipv4 x tcp 6 1 ESTABLISHED\n", "parsing \"x\": invalid syntax"},
      {"ipv4 2 tcp 256 1 ESTABLISHED\n", "parsing \"256\": value out of range"},
      {"ipv4 2 tcp 6 -1 ESTABLISHED\n", "parsing \"-1\": invalid syntax"},
      {"ipv4 2 tcp 6 1 " + std::string(70000, 'x') + "\n", "token too long"},
  };
  // The first three contents fail in ParseUint, on the second, fourth and fifth column; the last
  // one fails earlier, in SplitLines.
  for (const Case& b : bad) {
    Put("/proc/net/nf_conntrack", b.content);
    auto r = ReadNFConntrack(root_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), b.want);
    EXPECT_FALSE(r.error().IsNotFound());
  }
  std::filesystem::remove(root_ + "/proc/net/nf_conntrack");
  EXPECT_TRUE(ReadNFConntrack(root_).error().IsNotFound());
}

TEST_F(NetTest, CountLinesSkipsTheHeader) {
  struct Case {
    std::string content;
    int64_t want;
  } cases[] = {
      {"", 0}, {"header\n", 0}, {"header", 0}, {"header\na\n", 1}, {"header\na\nb", 2}, {"header\na\nb\n", 2},
  };
  // A missing final line feed must not change the count, and an empty file must not give -1.
  for (const Case& c : cases) {
    Put("/proc/net/tcp", c.content);
    auto n = CountTCP(root_);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.want) << c.content;
  }
  auto missing = CountTCP6(root_);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(countLines("/proc/self/status").ok(), true);
}

}  // namespace
}  // namespace evr::proc::net
