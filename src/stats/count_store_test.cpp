// The count store as the next process finds it: tables and waiting lists
// taken over as they were left, a region that fails its checks reported and
// replaced, a store another process holds refused, a full journal dropping
// its oldest lists, a changed rules file.
#include "stats/count_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include "fgw/test_util.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"
#include "stats/collector.h"
#include "stats/stats_testutil.h"

namespace evr::stats {
namespace {

using namespace testutil;
using nlohmann::json;

void count(const std::shared_ptr<nflog::PacketSink>& sink, const std::vector<nflog::Packet>& batch) {
  sink->Begin();
  for (const auto& p : batch) sink->Count(p);
  sink->End();
}

// Sums "times" per rule id and address over incident lists.
using Sums = std::map<std::string, uint64_t>;
void addUp(Sums& sums, const std::string& payload) {
  for (const auto& inc : json::parse(payload)) {
    sums[fmt::format("{} {}", inc["rule_id"].get<int64_t>(), inc["attackers_ip"].get<std::string>())] +=
        inc["stats"]["times"].get<uint64_t>();
  }
}

class sinkSender : public api::Sender {
 public:
  Error Send(const api::Method&, std::string_view payload) override {
    if (fail) return Error::New("spool is full");
    payloads.emplace_back(payload);
    return {};
  }
  bool fail = false;
  std::vector<std::string> payloads;
};

const config::Rules kRules = {{"ssh-scan", {11, 3, "SSH scan"}}, {"reqwarden_black", {14, 1, "Blacklisted"}}};

class CountStoreTest : public ::testing::Test {
 public:  // the cases of a table reach the fixture through a reference
  void SetUp() override {
    rec_ = std::make_shared<logger::LineRecorder>();
    logger::SetS(std::make_shared<logger::Logger>(rec_, logger::LoggerOptions{}));
    path_ = dir_.path() + "/counts";
  }
  // A collector over the store at path_, as a starting daemon makes it.
  std::unique_ptr<StatsCollector> Daemon(const config::Rules& rules, CountStore::OpenReport& r) {
    auto c = NewStatsCollector(rules);
    c->AttachStore(CountStore::Open(path_, c->Layouts(), r));
    c->Start();
    return c;
  }
  // 3 packets from each of n sources, and 2 requests from one address.
  void Feed(StatsCollector& c, int n, int base = 0) {
    std::vector<nflog::Packet> batch;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) batch.push_back(pkt(fmt::format("10.9.{}.{}", (base + i) / 200, (base + i) % 200).c_str(), 6, 22, 2));
    count(c.Packets["ssh-scan"], batch);
    if (c.Requests.count("black") != 0) {
      for (int k = 0; k < 2; ++k) ASSERT_TRUE(c.Requests["black"]->Push(req("198.51.100.7", at(kT0))));
      (void)c.Stats["reqwarden_black"]->Drain();
    }
  }
  std::string Bytes() { return fgw::testing::ReadFileBytes(path_); }
  void Patch(size_t at, const std::string& bytes) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  FakeTime ft_;
  fgw::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<logger::LineRecorder> rec_;
};

TEST_F(CountStoreTest, TheNextProcessTakesOverTablesAndWaitingLists) {
  CountStore::OpenReport r;
  std::string id;
  {
    auto c = Daemon(kRules, r);
    EXPECT_FALSE(r.taken_over);
    EXPECT_EQ(r.lost, "");
    EXPECT_EQ(r.not_kept, "");
    id = c->Store().RegionID();
    // One list that could not be delivered, then more counted after it.
    Feed(*c, 4);
    sinkSender failing;
    failing.fail = true;
    submitIncidents(*c, failing);
    Feed(*c, 5, 100);
    // The process ends without a word.
  }
  auto c = Daemon(kRules, r);
  EXPECT_TRUE(r.taken_over);
  EXPECT_EQ(r.keys, 6);  // 5 sources and one address
  EXPECT_EQ(r.pending, 1u);
  EXPECT_EQ(c->Store().RegionID(), id) << "the region keeps its name";
  sinkSender s;
  submitFinalIncidents(*c, s);
  ASSERT_EQ(s.payloads.size(), 2u) << "the waiting list first, then the tables";
  Sums first, all;
  addUp(first, s.payloads[0]);
  EXPECT_EQ(first.size(), 5u);  // 4 sources and one address
  for (const auto& p : s.payloads) addUp(all, p);
  uint64_t packets = 0, requests = 0;
  for (const auto& [k, n] : all) (k.rfind("11 ", 0) == 0 ? packets : requests) += n;
  EXPECT_EQ(packets, 9u * 3);
  EXPECT_EQ(requests, 4u);
  EXPECT_EQ(c->Store().Waiting(), 0u);
}

// A region that fails its checks is reported, counted and replaced by a
// new one that works; nothing of it is used.
TEST_F(CountStoreTest, ARegionThatDoesNotCheckIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(CountStoreTest&, CountStore&)> spoil;  // on the live mapping or the file
    const char* why;
  } cases[] = {
      {"magic", [](CountStoreTest& t, CountStore&) { t.Patch(0, "X"); }, "does not begin as a count store"},
      {"layout version", [](CountStoreTest& t, CountStore&) { t.Patch(8, std::string("\x07\0\0\0", 4)); },
       "layout version 7"},
      {"header checksum",
       [](CountStoreTest& t, CountStore&) { t.Patch(t.Bytes().find("SSH scan"), "s"); },
       "checksum does not match"},
      {"cut short", [](CountStoreTest& t, CountStore&) { std::filesystem::resize_file(t.path_, 10000); },
       "says"},
      {"more entries than the limit", [](CountStoreTest&, CountStore& s) { *s.Section(1).len() = 1001; },
       "more than its 1000"},
      {"a port set out of bounds",
       [](CountStoreTest&, CountStore& s) {
         auto* e = static_cast<limitedMap<PacketStats>::Entry*>(s.Section(1).entries);
         reinterpret_cast<uint8_t*>(&e[0].value.DestinationPorts)[2 * limitedSet::kMaxLimit] = 200;
       },
       "not valid"},
      {"a journal entry without its mark",
       [](CountStoreTest& t, CountStore&) {
         // The request rule comes first: its incident begins the entry's data.
         const size_t data = t.Bytes().find("{\"attackers_ip\":\"198.51.100.7\"");
         ASSERT_NE(data, std::string::npos);
         t.Patch(data - 1072, "XXXX");  // the entry's header is right before its data
       },
       "has no entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    CountStore::OpenReport r;
    {
      auto d = Daemon(kRules, r);
      Feed(*d, 3);
      sinkSender failing;
      failing.fail = true;
      submitIncidents(*d, failing);  // one list waits in the journal
      Feed(*d, 2, 50);
      c.spoil(*this, d->Store());
    }
    const uint64_t lost = ProcessStoreCounters().Lost.load();
    auto d = Daemon(kRules, r);
    EXPECT_NE(r.lost.find(c.why), std::string::npos) << r.lost;
    EXPECT_FALSE(r.taken_over);
    EXPECT_EQ(ProcessStoreCounters().Lost.load(), lost + 1);
    EXPECT_EQ(d->Store().Waiting(), 0u);
    for (const auto& [name, rs] : d->Stats) EXPECT_EQ(rs->Len(), 0) << name;
    // The new region works and is taken over in its turn.
    Feed(*d, 2);
    d.reset();
    d = Daemon(kRules, r);
    EXPECT_TRUE(r.taken_over) << r.lost;
    EXPECT_EQ(r.keys, 3);
  }
}

TEST_F(CountStoreTest, AStoreAnotherProcessHoldsIsNotShared) {
  CountStore::OpenReport r1, r2;
  auto first = Daemon(kRules, r1);
  auto second = Daemon(kRules, r2);
  EXPECT_EQ(r1.not_kept, "");
  EXPECT_NE(r2.not_kept.find("in use by another process"), std::string::npos) << r2.not_kept;
  Feed(*second, 2);  // counts on, in its own memory
  EXPECT_EQ(second->Stats["ssh-scan"]->Len(), 2);
  EXPECT_EQ(first->Stats["ssh-scan"]->Len(), 0);
}

// Lists that cannot be delivered pile up in the journal; when it is full the
// oldest go first, counted and logged, and the ring stays whole across its
// end and across a take-over.
TEST_F(CountStoreTest, AFullJournalDropsItsOldestLists) {
  CountStore::OpenReport r;
  const config::Rules rules = {{"ssh-scan", {11, 3, "SSH scan"}}};
  auto d = Daemon(rules, r);
  sinkSender failing;
  failing.fail = true;
  const uint64_t dropped = ProcessStoreCounters().DroppedEntries.load();
  const size_t cap = d->Store().JournalBytes();
  int rounds = 0;
  while (ProcessStoreCounters().DroppedEntries.load() < dropped + 20) {
    Feed(*d, 50, rounds * 50);
    submitIncidents(*d, failing);
    ASSERT_LT(++rounds, 5000) << "nothing was ever dropped";
  }
  const uint64_t waiting = d->Store().Waiting();
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting * 1000, cap) << "more lists than the ring holds";
  const auto lines = rec_->Lines();
  EXPECT_GE(std::count(lines.begin(), lines.end(),
                       "ERROR submission journal full: dropping the oldest waiting submission (50 incidents)"),
            20);
  d.reset();
  d = Daemon(rules, r);
  ASSERT_TRUE(r.taken_over) << r.lost;
  EXPECT_EQ(r.pending, waiting);
  sinkSender s;
  submitIncidents(*d, s);
  ASSERT_EQ(s.payloads.size(), waiting);
  // The newest lists are the ones kept, each whole, in order.
  std::vector<int> firsts;
  for (const auto& p : s.payloads) {
    const json list = json::parse(p);
    ASSERT_EQ(list.size(), 50u);
    const std::string ip = list[0]["attackers_ip"];
    firsts.push_back(std::stoi(ip.substr(5, ip.find('.', 5) - 5)) * 200 + std::stoi(ip.substr(ip.rfind('.') + 1)));
  }
  EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
  EXPECT_EQ(firsts.back() / 50, rounds - 1);
}

// A rules file that changed between two processes: a rule both have keeps
// its table, the counts of a rule that is gone are submitted.
TEST_F(CountStoreTest, ChangedRulesKeepTheirTablesAndGoneRulesAreSubmitted) {
  CountStore::OpenReport r;
  {
    auto d = Daemon(kRules, r);
    Feed(*d, 3);
  }
  const config::Rules changed = {{"ssh-scan", {11, 3, "SSH scan"}}, {"dns-probe", {20, 1, "DNS probe"}}};
  auto d = Daemon(changed, r);
  EXPECT_TRUE(r.taken_over);
  EXPECT_EQ(r.gone_rules, std::vector<std::string>{"reqwarden_black"});
  EXPECT_EQ(d->Stats["ssh-scan"]->Len(), 3);
  sinkSender s;
  submitIncidents(*d, s);
  Sums all;
  for (const auto& p : s.payloads) addUp(all, p);
  EXPECT_EQ(all, (Sums{{"11 10.9.0.0", 3}, {"11 10.9.0.1", 3}, {"11 10.9.0.2", 3}, {"14 198.51.100.7", 2}}));
  d.reset();
  d = Daemon(changed, r);
  EXPECT_TRUE(r.taken_over) << "the new layout is kept in its turn";
  EXPECT_EQ(r.keys, 0);
}

}  // namespace
}  // namespace evr::stats
