#include "fleet/outbox.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fleet/test_util.h"

namespace evr::fleet {
namespace {

using testing::TempDir;

// The payload files of a directory (the lock file is not one).
size_t PayloadFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == kOutboxSuffix;
  return n;
}

std::vector<Outbox::Payload> Drain(Outbox& o) {
  std::vector<Outbox::Payload> out;
  while (auto e = o.Front()) {
    auto p = o.Read(*e);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) out.push_back(*p);
    o.Remove(e->seq);
  }
  o.Settle();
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
  EXPECT_EQ(PayloadFiles(dir), 0u);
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
  EXPECT_EQ(PayloadFiles(d.path() + "/outbox"), 0u);
}

// A payload can carry the ID its caller chose; it comes back with it.
TEST(OutboxTest, KeepsACallersMessageID) {
  TempDir d;
  std::vector<std::string> problems;
  auto o = Outbox::Open(d.path(), 1 << 20, problems);
  ASSERT_TRUE(o.ok());
  auto a = (*o)->Add("SERVER_STATS", "{}", 7, "host-1/stats/42");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->msg_id, "host-1/stats/42");
  auto got = Drain(**o);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg_id, "host-1/stats/42");
}

// Every change to a stored file is found: a changed digit of the body, of
// the time or of the ID, a cut, garbage. Such a file is removed at Open and
// named, and Read refuses it while running.
TEST(OutboxTest, DamagedFilesFailTheirCheck) {
  const std::string body = R"({"rpm_ver":"3.6","payload":[{"rule_id":11,"stats":{"times":6}}]})";
  const Outbox::Payload p{"EVENTRELAY_LOG", "7b2f4d0e-0000-4000-8000-000000000001", 1765000000123, body};
  const std::string good = EncodePayload(p);
  const auto flip = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const struct {
    const char* name;
    std::string data;
    const char* why;
  } cases[] = {
      {"a digit of the body", flip(R"("times":6)", R"("times":9)"), "checksum mismatch"},
      {"a digit of the time", flip("1765000000123", "1765000000124"), "checksum mismatch"},
      {"the message ID", flip("0001", "0002"), "checksum mismatch"},
      {"cut before the checksum", good.substr(0, good.size() - 20), ""},
      {"cut inside a record", good.substr(0, 30), ""},
      {"garbage", std::string(200, '\x5a'), ""},
      {"empty", "", ""},
      {"a record too many", good + good.substr(0, good.size() / 2), ""},
  };
  TempDir d;
  const std::string dir = d.path() + "/outbox";
  std::vector<std::string> problems;
  {
    auto o = Outbox::Open(dir, 1 << 20, problems);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE((*o)->Add(p.method, p.body, p.enqueued_ms, p.msg_id).ok());
    ASSERT_EQ(problems.size(), 0u);
  }
  int n = 100;
  for (const auto& c : cases) {
    std::ofstream(dir + "/" + fmt::format("{:020}", n++) + kOutboxSuffix, std::ios::binary) << c.data;
  }
  auto o = Outbox::Open(dir, 1 << 20, problems);
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(problems.size(), std::size(cases)) << ::testing::PrintToString(problems);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(problems[i].find(fmt::format("{:020}", 100 + i)), std::string::npos) << problems[i];
    EXPECT_NE(problems[i].find(cases[i].why), std::string::npos) << problems[i];
  }
  EXPECT_EQ(PayloadFiles(dir), 1u);  // the good one
  auto got = Drain(**o);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
  // Changed while the daemon runs: this process publishes what it was given
  // (kept in memory), the next one refuses the file.
  auto a = (*o)->Add(p.method, p.body, p.enqueued_ms);
  ASSERT_TRUE(a.ok());
  std::ofstream((*o)->PathOf(a->seq), std::ios::binary) << flip(R"("times":6)", R"("times":7)");
  auto r = (*o)->Read(*(*o)->Front());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, body);
  o->reset();
  problems.clear();
  auto again = Outbox::Open(dir, 1 << 20, problems);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("checksum mismatch"), std::string::npos) << problems[0];
  EXPECT_FALSE((*again)->Front());
}

// One outbox, one process: a second Open of the same directory is refused
// with the holder's pid while the first is open, and succeeds after.
TEST(OutboxTest, ASecondOpenIsRefused) {
  TempDir d;
  std::vector<std::string> problems;
  auto first = Outbox::Open(d.path(), 1 << 20, problems);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Add("EVENTRELAY_LOG", "1", 1).ok());
  // Another process, as a second daemon would be (a lock of this process
  // would not stop itself).
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::string> p;
    auto second = Outbox::Open(d.path(), 1 << 20, p);
    const bool refused = !second.ok() &&
                         second.error().Message().find("is in use by another process (pid " +
                                                       std::to_string(::getppid()) + ")") != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the second Open was not refused as it should be";
  EXPECT_EQ(PayloadFiles(d.path()), 1u);
  first->reset();
  auto again = Outbox::Open(d.path(), 1 << 20, problems);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Sizes().payloads, 1);
}

// The directory removed while open: the next Add makes it again (locked
// again) and keeps the payload; what went with it is counted.
TEST(OutboxTest, RemovedDirectoryIsMadeAgain) {
  TempDir d;
  const std::string dir = d.path() + "/spool/outbox";
  std::vector<std::string> problems;
  auto o = Outbox::Open(dir, 1 << 20, problems);
  ASSERT_TRUE(o.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*o)->Add("EVENTRELAY_LOG", std::to_string(i), i).ok());
  std::filesystem::remove_all(d.path() + "/spool");
  auto a = (*o)->Add("EVENTRELAY_LOG", "after", 10);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(a->recreated);
  EXPECT_EQ(a->vanished, 3);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  auto b = (*o)->Add("EVENTRELAY_LOG", "next", 11);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->recreated);
  auto got = Drain(**o);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "after");
  EXPECT_EQ(got[1].body, "next");
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::string> p;
    ::_exit(Outbox::Open(dir, 1 << 20, p).ok() ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the re-made outbox is not locked";
}

}  // namespace
}  // namespace evr::fleet
