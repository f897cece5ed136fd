#include "utils/mcache/mcache.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace evr::mcache {
namespace {

TEST(Cache, ExpiryIsStrictAndSetOverwrites) {
  Cache<std::string, int> c;
  EXPECT_EQ(c.Get("a", 0), nullptr);
  c.Set("a", 1, 100, 0);
  ASSERT_NE(c.Get("a", 99), nullptr);
  EXPECT_EQ(*c.Get("a", 99), 1);
  EXPECT_EQ(c.Get("a", 100), nullptr);  // expiry is exclusive
  EXPECT_EQ(c.Get("a", 500), nullptr);
  EXPECT_EQ(c.Size(), 1u);              // a Get does not remove
  c.Set("a", 2, 600, 500);
  EXPECT_EQ(*c.Get("a", 500), 2);
  EXPECT_EQ(c.Size(), 1u);
}

TEST(Cache, ReadsTimeFromClock) {
  FakeClock clock(SysTime(std::chrono::seconds(1000)));
  Cache<std::string, std::string> c;
  c.Set("k", "v", UnixSeconds(clock.Now()) + 10, UnixSeconds(clock.Now()));
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_NE(c.Get("k", clock), nullptr);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(c.Get("k", clock), nullptr);
}

// Keys stored once and never again (transient units with unique names): the
// map holds what is live, not everything ever stored.
TEST(Cache, ExpiredEntriesAreDroppedAsNewOnesAreStored) {
  Cache<std::string, int> c;
  size_t most = 0;
  for (int64_t now = 1000; now < 1000 + 24 * 3600; now += 10) {  // a day of 10-second passes
    for (int k = 0; k < 3; ++k) c.Set("unit-" + std::to_string(now) + "-" + std::to_string(k), k, now + 10, now);
    c.Set("Rampart.slice", 0, now + 10, now);  // one key stored again and again
    most = std::max(most, c.Size());
  }
  EXPECT_LE(most, 64u) << "live entries: 4";
  // Entries still live at a sweep stay.
  Cache<std::string, int> d;
  for (int i = 0; i < 100; ++i) d.Set("live-" + std::to_string(i), i, 5000, 1000);
  EXPECT_EQ(d.Size(), 100u);
  ASSERT_NE(d.Get("live-0", 4999), nullptr);
}

}  // namespace
}  // namespace evr::mcache
