#include "utils/mcache/mcache.h"

#include <string>

#include <gtest/gtest.h>

namespace evr::mcache {
namespace {

TEST(Cache, ExpiryIsStrictAndSetOverwrites) {
  Cache<std::string, int> c;
  EXPECT_EQ(c.Get("a", 0), nullptr);
  c.Set("a", 1, 100);
  ASSERT_NE(c.Get("a", 99), nullptr);
  EXPECT_EQ(*c.Get("a", 99), 1);
  EXPECT_EQ(c.Get("a", 100), nullptr);  // expiry is exclusive
  EXPECT_EQ(c.Get("a", 500), nullptr);
  EXPECT_EQ(c.Size(), 1u);              // expired entries stay
  c.Set("a", 2, 600);
  EXPECT_EQ(*c.Get("a", 500), 2);
  EXPECT_EQ(c.Size(), 1u);
}

TEST(Cache, ReadsTimeFromClock) {
  FakeClock clock(SysTime(std::chrono::seconds(1000)));
  Cache<std::string, std::string> c;
  c.Set("k", "v", UnixSeconds(clock.Now()) + 10);
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_NE(c.Get("k", clock), nullptr);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(c.Get("k", clock), nullptr);
}

}  // namespace
}  // namespace evr::mcache
