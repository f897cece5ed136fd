/*
 * Sends a table of texts through Parse and back through ToString, checking the canonical text, the
 * IPv4 test and the empty result of a failed parse.
 */
#include "core/ipaddr.h"

#include <gtest/gtest.h>

namespace evr {
namespace {

TEST(IPAddr, ParseAndText) {
  struct Case {
    const char* in;
    const char* text;
    bool v4;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"2001:db8:0:5::1", "2001:db8:0:5::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"::1", "::1", false},
      {"not-an-ip", "<nil>", false},
      {"", "<nil>", false},
      {"1.2.3.4\n", "<nil>", false},
  };
  for (const auto& c : cases) {
    IPAddr a = IPAddr::Parse(c.in);
    EXPECT_EQ(a.ToString(), c.text) << c.in;
    EXPECT_EQ(a.Is4(), c.v4) << c.in;
  }
  // Dotted input takes 16 bytes too, since Parse stores it mapped.
  EXPECT_EQ(IPAddr::Parse("192.0.2.7").len, 16);
}

}  // namespace
}  // namespace evr
