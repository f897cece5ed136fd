/*
 * Exercises the queue through its public calls, on one thread where only order matters and with a
 * second thread where a blocked call must be released. The short sleeps make it likely that one
 * side is already waiting, but the expected results don't depend on who arrives first. Later cases
 * share one notifier between two queues, count live objects across ring laps and check batch
 * order.
 */
#include "core/chan.h"

#include <thread>

#include <gtest/gtest.h>

namespace evr {
namespace {

using namespace std::chrono_literals;

TEST(Chan, TryPushDropsAndCountsWhenFull) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TryPush(1));
  EXPECT_TRUE(c.TryPush(2));
  // The third put sees position 2 on cell 0, whose sequence is still 1, so it is refused; the pop
  // below sets it to 2 and reopens the cell.
  EXPECT_FALSE(c.TryPush(3));
  EXPECT_EQ(c.Dropped(), 1u);
  EXPECT_EQ(*c.Pop(), 1);
  EXPECT_TRUE(c.TryPush(4));
  EXPECT_EQ(*c.Pop(), 2);
  EXPECT_EQ(*c.Pop(), 4);
}

TEST(Chan, CloseLetsQueuedItemsDrainThenEnds) {
  Chan<int> c(4);
  ASSERT_TRUE(c.Push(7));
  c.Close();
  EXPECT_FALSE(c.Push(8));
  EXPECT_FALSE(c.TryPush(8));
  EXPECT_EQ(c.Dropped(), 0u);  // refusals after close are not drops
  EXPECT_EQ(*c.Pop(), 7);
  EXPECT_FALSE(c.Pop().has_value());
  EXPECT_TRUE(c.Drained());
}

TEST(Chan, PushForTimesOutOnlyWhileFull) {
  Chan<int> c(1);
  EXPECT_EQ(c.PushFor(1, 10ms), PushResult::kOk);
  // Capacity 1 runs on two slots, so the limit comes from the position check: 1 - 0 >= 1.
  EXPECT_EQ(c.PushFor(2, 10ms), PushResult::kTimeout);
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    (void)c.Pop();
  });
  EXPECT_EQ(c.PushFor(3, 5s), PushResult::kOk);
  consumer.join();
  c.Close();
  // Item 3 still fills the queue, but closing is tested before room, hence kClosed and not
  // kTimeout.
  EXPECT_EQ(c.PushFor(4, 10ms), PushResult::kClosed);
}

TEST(Chan, BlockedPopWakesOnPushAndClose) {
  Chan<int> c(1);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    c.Push(42);
    std::this_thread::sleep_for(10ms);
    c.Close();
  });
  EXPECT_EQ(*c.Pop(), 42);
  EXPECT_FALSE(c.Pop().has_value());
  producer.join();
}

TEST(Chan, NotifierWakesAConsumerOfTwoQueues) {
  auto n = std::make_shared<Notifier>();
  Chan<int> a(8), b(8);
  a.SetNotifier(n);
  b.SetNotifier(n);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) (i % 2 ? a : b).Push(i);
    a.Close();
    b.Close();
  });
  int sum = 0;
  while (!(a.Drained() && b.Drained())) {
    // Read before trying the queues: a push after this moves the counter, so Wait returns at once
    // instead of missing it.
    uint64_t seen = n->Seq();
    bool got = false;
    if (auto v = a.TryPop()) sum += *v, got = true;
    if (auto v = b.TryPop()) sum += *v, got = true;
    // Drained is tested again because both closes may precede the read of seen; no further notify
    // would then end the wait.
    if (!got && !(a.Drained() && b.Drained())) n->Wait(seen);
  }
  producer.join();
  EXPECT_EQ(sum, 4950);
}

// Counts live instances, so a queue that loses or doubles an item's lifetime
// shows up (and, under AddressSanitizer, so does one that leaks its text).
struct Tracked {
  static inline int live = 0;
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  // A moved-from object still lives until its destructor runs, so moves count too.
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++live; }
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
};

TEST(Chan, EveryItemLivesFromItsPutToItsTakeOrTheQueuesEnd) {
  const std::string pad(40, 'x');  // longer than the short-string buffer
  {
    Chan<Tracked> q(3);
    // Several laps around the ring, then items left behind in a wrapped ring.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(q.TryPush(Tracked(pad + std::to_string(i))));
      auto v = q.TryPop();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->text, pad + std::to_string(i));
    }
    EXPECT_EQ(Tracked::live, 0);
    // Ten rounds used positions 0 to 9, so these items land in cells 1, 2 and 0.
    for (int i = 10; i < 13; ++i) ASSERT_TRUE(q.TryPush(Tracked(pad + std::to_string(i))));
    EXPECT_FALSE(q.TryPush(Tracked(pad)));
    EXPECT_EQ(Tracked::live, 3);
    auto v = q.TryPop();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text, pad + "10");
    EXPECT_EQ(Tracked::live, 3);  // the taken one and the two left
  }
  EXPECT_EQ(Tracked::live, 0) << "items left in the queue were not destroyed with it";
}

TEST(Chan, PopManyTakesInOrder) {
  Chan<int> c(8);
  for (int i = 0; i < 5; ++i) c.Push(i);
  std::vector<int> out;
  EXPECT_EQ(c.PopMany(out, 3), 3u);
  EXPECT_EQ(c.PopMany(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace evr
