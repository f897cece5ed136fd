#include "fleet/outbox.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "fleet/test_util.h"

namespace evr::fleet {
namespace {

using testing::TempDir;

std::vector<Outbox::Payload> Drain(Outbox& o) {
  std::vector<Outbox::Payload> out;
  while (auto e = o.Front()) {
    auto p = o.Read(*e);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) out.push_back(*p);
    o.Remove(e->seq);
  }
  return out;
}

// Payloads come back oldest first with the message ID they were given, also
// from a new process's Open; half-written and unreadable files are removed.
TEST(OutboxTest, KeepsOrderAndIDsAcrossReopen) {
  TempDir d;
  const std::string dir = d.path() + "/outbox";
  std::vector<std::string> ids;
  {
    std::vector<std::string> problems;
    auto o = Outbox::Open(dir, 1 << 20, problems);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    for (int i = 0; i < 12; ++i) {
      auto a = (*o)->Add(i % 2 ? "SERVER_STATS" : "EVENTRELAY_LOG", "{\"n\":" + std::to_string(i) + "}\n", 1000 + i);
      ASSERT_TRUE(a.ok()) << a.error().Message();
      EXPECT_TRUE(a->dropped.empty());
      ids.push_back(a->msg_id);
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ((*o)->Sizes().payloads, 12);
    EXPECT_EQ((*o)->Sizes().oldest_ms, 1000);
  }
  // What a crash can leave: a file written only under its temporary name, and
  // a file cut short.
  std::ofstream(dir + "/00000000000000000099.msg_tmp") << "half";
  std::filesystem::copy_file(dir + "/00000000000000000012.msg", dir + "/00000000000000000050.msg");
  std::filesystem::resize_file(dir + "/00000000000000000050.msg", 10);
  std::vector<std::string> problems;
  auto o = Outbox::Open(dir, 1 << 20, problems);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("00000000000000000050.msg"), std::string::npos) << problems[0];
  EXPECT_FALSE(std::filesystem::exists(dir + "/00000000000000000099.msg_tmp"));
  EXPECT_TRUE((*o)->Front()->from_earlier_process);
  // A new payload goes after everything found.
  auto a = (*o)->Add("CGROUP_ACCOUNTING_STATS", "null", 5000);
  ASSERT_TRUE(a.ok());
  EXPECT_GT(a->seq, 12u);
  auto got = Drain(**o);
  ASSERT_EQ(got.size(), 13u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(got[i].msg_id, ids[i]);
    EXPECT_EQ(got[i].body, "{\"n\":" + std::to_string(i) + "}\n");
    EXPECT_EQ(got[i].enqueued_ms, 1000 + i);
  }
  EXPECT_EQ(got[12].method, "CGROUP_ACCOUNTING_STATS");
  EXPECT_EQ((*o)->Sizes().bytes, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// At its bound the outbox removes the oldest payloads, never the newest.
TEST(OutboxTest, BoundDropsOldest) {
  TempDir d;
  const std::string body(100, 'x');
  const int64_t one = static_cast<int64_t>(EncodePayload({"EVENTRELAY_LOG", std::string(36, 'i'), 1, body}).size());
  std::vector<std::string> problems;
  auto o = Outbox::Open(d.path(), 3 * one, problems);
  ASSERT_TRUE(o.ok());
  std::vector<std::string> ids;
  size_t dropped = 0;
  for (int i = 0; i < 5; ++i) {
    auto a = (*o)->Add("EVENTRELAY_LOG", body, 1);
    ASSERT_TRUE(a.ok());
    ids.push_back(a->msg_id);
    for (const auto& p : a->dropped) EXPECT_EQ(p.msg_id, ids[dropped++]);
  }
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ((*o)->Sizes().bytes, 3 * one);
  auto got = Drain(**o);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].msg_id, ids[i + 2]);
  // A payload larger than the bound on its own is still kept.
  auto a = (*o)->Add("EVENTRELAY_LOG", std::string(5 * one, 'y'), 1);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*o)->Sizes().payloads, 1);
}

TEST(OutboxTest, WhatCannotBeKeptIsAnError) {
  TempDir d;
  std::ofstream(d.path() + "/file") << "x";
  std::vector<std::string> problems;
  auto o = Outbox::Open(d.path() + "/file/outbox", 1000, problems);
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().Message().find("failed to create the outbox"), std::string::npos) << o.error().Message();

  auto ok = Outbox::Open(d.path() + "/outbox", int64_t{1} << 30, problems);
  ASSERT_TRUE(ok.ok());
  auto a = (*ok)->Add("EVENTRELAY_LOG", std::string(11 << 20, 'x'), 1);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().Message().find("above the 10485760 bytes of a record"), std::string::npos) << a.error().Message();
  EXPECT_EQ((*ok)->Sizes().payloads, 0);
  EXPECT_TRUE(std::filesystem::is_empty(d.path() + "/outbox"));
}

}  // namespace
}  // namespace evr::fleet
