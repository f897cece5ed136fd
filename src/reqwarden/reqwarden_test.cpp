#include "reqwarden/reqwarden.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process_test.h"
#include "logger/logger.h"
#include "reqwarden/rfc3339.h"
#include "core/keeping_store_test.h"

namespace evr::reqwarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every log entry (all levels) for the life of a test.
class LogRecorder : public logger::Core {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e) override {
    std::lock_guard lk(mu_);
    entries_.push_back({e.level, e.message});
  }
  std::vector<std::string> At(logger::Level l) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [lv, m] : entries_) {
      if (lv == l) out.push_back(m);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<logger::Level, std::string>> entries_;
};

class WithLog : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<LogRecorder>();
    logger::SetS(std::make_shared<logger::Logger>(rec_, logger::LoggerOptions{}));
    char tmpl[] = "/tmp/evr-reqwarden-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<LogRecorder> rec_;
  std::string dir_;
};

// A client socket that sends datagrams to path.
class Sender {
 public:
  explicit Sender(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, path.c_str(), sizeof addr_.sun_path - 1);
  }
  ~Sender() { close(fd_); }
  void Send(std::string_view d) {
    ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_),
              static_cast<ssize_t>(d.size()))
        << strerror(errno);
  }

 private:
  int fd_;
  sockaddr_un addr_{};
};

// The addresses of the next n requests in q, in order; fewer, with a
// failure, when one does not come within 5 s.
std::vector<std::string> PopAddresses(RequestQueue& q, size_t n) {
  std::vector<std::string> got;
  while (got.size() < n) {
    auto r = q.PopFor(5s);
    if (!r) {
      ADD_FAILURE() << "lost after " << got.size();
      break;
    }
    got.push_back(r->IP.ToString());
  }
  return got;
}

SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  using namespace std::chrono;
  return time_point_cast<SysTime::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                            seconds{s} + nanoseconds{ns});
}

TEST(RFC3339, ValidTimes) {
  struct Case {
    const char* text;
    SysTime instant;
    int32_t offset;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", utc(2024, 5, 1, 8, 0, 0), 7200},
      {"2024-05-01T10:00:00Z", utc(2024, 5, 1, 10, 0, 0), 0},
      {"2024-05-01t10:00:00z", utc(2024, 5, 1, 10, 0, 0), 0},
      {"2024-05-01T10:00:00-05:30", utc(2024, 5, 1, 15, 30, 0), -19800},
      {"2024-05-01T10:00:00-00:00", utc(2024, 5, 1, 10, 0, 0), 0},
      {"2024-05-01T10:00:00.5Z", utc(2024, 5, 1, 10, 0, 0, 500000000), 0},
      {"2024-05-01T10:00:00.123456789+01:00", utc(2024, 5, 1, 9, 0, 0, 123456789), 3600},
      {"2024-05-01T10:00:00.1234567891Z", utc(2024, 5, 1, 10, 0, 0, 123456789), 0},  // beyond ns dropped
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59), 0},
      {"2024-01-01T00:30:00+01:00", utc(2023, 12, 31, 23, 30, 0), 3600},  // crosses the year
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0), 0},               // leap second
      {"1970-01-01T00:00:00Z", SysTime{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->time, c.instant);
    EXPECT_EQ(t->offset_seconds, c.offset);
  }
}

TEST(RFC3339, InvalidTimes) {
  for (const char* text : {
           "", "2024-05-01T10:00:00+02:00\n", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z",
           "2024-05-01T10:00Z", "2024-5-01T10:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200",
           "2024-05-01T10:00:00+02", "2023-02-29T10:00:00Z", "2024-13-01T10:00:00Z", "2024-00-01T10:00:00Z",
           "2024-04-31T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:00:61Z",
           "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00+02:60", " 2024-05-01T10:00:00Z",
           "2024-05-01T10:00:00Zjunk", "２024-05-01T10:00:00Z",
           // beyond what the nanosecond clock holds
           "3215-05-01T10:00:00Z", "1600-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message().rfind("parsing time \"", 0), 0u) << t.error().Message();
  }
}

TEST_F(WithLog, ParseRequestCases) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
    const char* ip;
    const char* list;
  };
  const Case cases[] = {
      {"192.0.2.7|black|2024-05-01T10:00:00+02:00", nullptr, "192.0.2.7", "black"},
      {"192.0.2.7|black|2024-05-01T10:00:00+02:00|extra|more", nullptr, "192.0.2.7", "black"},
      {"2001:db8::1|white|2024-05-01T10:00:00Z", nullptr, "2001:db8::1", "white"},
      {"not-an-ip|black|2024-05-01T10:00:00Z", nullptr, "<nil>", "black"},
      {"|black|2024-05-01T10:00:00Z", nullptr, "<nil>", "black"},
      {"192.0.2.7||2024-05-01T10:00:00Z", nullptr, "192.0.2.7", ""},
      {"192.0.2.7|black", "not enough values: [192.0.2.7 black]", nullptr, nullptr},
      {"a", "not enough values: [a]", nullptr, nullptr},
      {"", "not enough values: []", nullptr, nullptr},
      {"192.0.2.7|black|2024-05-01T10:00:00+02:00\n", "parsing time", nullptr, nullptr},
      {"192.0.2.7|black|yesterday", "parsing time", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRequest(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->IP.ToString(), c.ip);
    EXPECT_EQ(r->List, c.list);
  }
  auto r = ParseRequest("192.0.2.7|black|2024-05-01T10:00:00+02:00");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->IP, IPAddr::Parse("::ffff:192.0.2.7"));
  EXPECT_EQ(r->Time.time, utc(2024, 5, 1, 8, 0, 0));
  EXPECT_EQ(r->Time.offset_seconds, 7200);
}

TEST_F(WithLog, SetupSocketReplacesStaleFileAndSetsMode) {
  const std::string path = dir_ + "/req.sock";
  std::ofstream(path) << "stale";
  auto s = SetupSocket(path, "", 0755);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // and it is bound: a datagram sent there can be read from it
  Sender(path).Send("x");
  char c;
  EXPECT_EQ(recv(s->fd(), &c, 1, MSG_DONTWAIT), 1);
  // a second set-up over the live socket file of the first works as well
  auto again = SetupSocket(path, "", 0700);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(WithLog, SetupSocketErrors) {
  auto s = SetupSocket(dir_ + "/missing/req.sock", "", 0755);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("failed to listen unixgram bind " + dir_ + "/missing/req.sock: ", 0), 0u)
      << s.error().Message();

  auto u = SetupSocket(dir_ + "/u.sock", "evr-no-such-user-x", 0755);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "user: unknown user evr-no-such-user-x");
  EXPECT_TRUE(u.error().IsNotFound());
}

TEST_F(WithLog, SetupSocketGivesFileToOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user 'nobody' on this host";
  const std::string path = dir_ + "/owned.sock";
  auto s = SetupSocket(path, "nobody", 0755);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(st.st_gid, pw->pw_gid);
}

// A distributor over a real socket with two watched lists.
class Distributor : public WithLog {
 protected:
  void SetUp() override {
    WithLog::SetUp();
    path_ = dir_ + "/req.sock";
    consumers_["black"] = std::make_shared<RequestQueue>(16);
    consumers_["-"] = std::make_shared<RequestQueue>(16);
    auto s = SetupSocket(path_, "", 0755);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto d = NewRequestDistributor(std::move(*s), consumers_);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    dist_ = std::move(*d);
    ASSERT_FALSE(dist_->Listen());
  }
  void TearDown() override {
    if (dist_) {
      EXPECT_TRUE(dist_->Close().ok());
    }
    WithLog::TearDown();
  }
  // Sends a datagram that is known to arrive and waits for it, so everything
  // sent before has been handled.
  void Sync() {
    Sender(path_).Send("evlog: 203.0.113.99|black|2024-05-01T10:00:00Z");
    for (;;) {
      auto r = consumers_["black"]->PopFor(5s);
      ASSERT_TRUE(r.has_value()) << "sync datagram never arrived";
      if (r->IP == IPAddr::Parse("203.0.113.99")) return;
      got_.push_back(*r);
    }
  }
  std::string path_;
  RequestConsumers consumers_;
  std::unique_ptr<RequestDistributor> dist_;
  std::vector<Request> got_;  // requests before the sync one
};

TEST_F(Distributor, DatagramCases) {
  struct Case {
    std::string datagram;
    const char* queued_ip;    // nullptr: nothing queued
    const char* error_log;    // nullptr: no error-level log
  };
  const std::string t = "2024-05-01T10:00:00+02:00";
  const std::vector<Case> cases = {
      {"<13>May  1 10:00:00 host reqwarden[1]: evlog: 192.0.2.7|black|" + t, "192.0.2.7", nullptr},
      {"evlog: 192.0.2.7|black|" + t + "|GET /x", "192.0.2.7", nullptr},
      // split at the first marker: the address field is then "y evlog: 192.0.2.8"
      {"x evlog: y evlog: 192.0.2.8|black|" + t, "<nil>", nullptr},
      {"evlog: 192.0.2.7|black|" + t + "\n", nullptr, "parsing time"},
      {"evlog: 192.0.2.7|black", nullptr, "not enough values: [192.0.2.7 black]"},
      {"192.0.2.7|black|" + t, nullptr, nullptr},           // no marker: ignored quietly
      {"evlog:192.0.2.7|black|" + t, nullptr, nullptr},
      {"evlog: 192.0.2.7|-|" + t, nullptr, nullptr},        // no list, even though "-" has a queue
      {"evlog: 192.0.2.7|white|" + t, nullptr, nullptr},    // nobody watches white
      {"evlog: bogus|black|" + t, "<nil>", nullptr},        // kept with an empty address
      {"evlog: 2001:db8::5|black|" + t, "2001:db8::5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    rec_->Clear();
    got_.clear();
    Sender(path_).Send(c.datagram);
    Sync();
    if (c.queued_ip) {
      ASSERT_EQ(got_.size(), 1u);
      EXPECT_EQ(got_[0].IP.ToString(), c.queued_ip);
      EXPECT_EQ(got_[0].List, "black");
      EXPECT_EQ(got_[0].Time.offset_seconds, 7200);
    } else {
      EXPECT_TRUE(got_.empty());
    }
    auto errors = rec_->At(logger::Level::Error);
    if (c.error_log) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.error_log), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
  }
  EXPECT_EQ(consumers_["-"]->Size(), 0u);
}

TEST_F(Distributor, OversizeDatagramIsCutAndProcessed) {
  std::string head = "evlog: 192.0.2.7|black|2024-05-01T10:00:00Z|";
  Sender(path_).Send(head + std::string(6000, 'p'));
  // the marker only after the first 4096 bytes: nothing of it survives the cut
  Sender(path_).Send(std::string(4100, 'p') + head);
  Sync();
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].IP.ToString(), "192.0.2.7");
  auto errors = rec_->At(logger::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_EQ(e, "length of the request more (or equal) than buffer 4096 bytes");
}

TEST_F(Distributor, FullQueueWaitsInsteadOfDropping) {
  auto q = consumers_["black"];
  // The queue holds 16; the reader waits with the 17th and the socket keeps a
  // few more, after which the sender blocks, so it sends from a thread of its own.
  std::thread sender([&] {
    Sender s(path_);
    for (int i = 0; i < 40; ++i) s.Send("evlog: 192.0.2." + std::to_string(i) + "|black|2024-05-01T10:00:00Z");
  });
  while (q->Size() < 16) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(q->Size(), 16u);
  // Draining gets all 40, in order.
  std::vector<std::string> seen = PopAddresses(*q, 40);
  sender.join();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "192.0.2." + std::to_string(i));
}

TEST_F(Distributor, CloseEndsAReaderStuckOnAFullQueue) {
  for (int i = 0; i < 20; ++i) Sender(path_).Send("evlog: 192.0.2.1|black|2024-05-01T10:00:00Z");
  while (consumers_["black"]->Size() < 16) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(dist_->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  dist_.reset();
}

// Drain with a queue that nobody empties: after its limit the reader gives
// up, and says how many requests it could not hand on.
TEST_F(Distributor, DrainGivesUpOnAFullQueueAfterItsLimit) {
  for (int i = 0; i < 20; ++i) Sender(path_).Send("evlog: 192.0.2.1|black|2024-05-01T10:00:00Z");
  while (consumers_["black"]->Size() < 16) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the 17th is in the reader's hand
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(dist_->Drain(200ms).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(rec_->At(logger::Level::Error),
            std::vector<std::string>{"4 blocked requests queued at stop were not counted: their rule's queue stayed full"});
  dist_.reset();
}

// At stop the task hands on every datagram already queued in its socket,
// also those that waited behind a full queue, and refuses later ones.
TEST_F(WithLog, TaskCountsWhatIsQueuedAtStop) {
  RequestConsumers consumers;
  auto q = consumers["black"] = std::make_shared<RequestQueue>(8);
  SocketPlace place{dir_ + "/task.sock", "", 0755};
  Signal stop, ready;
  Error result = Error::New("not returned");
  std::thread task([&] { result = RunBlockedRequestTask(place, [&] { ready.Raise(); }, consumers, stop); });
  ASSERT_TRUE(ready.WaitFor(5s));
  // 8 fill the queue, one waits in the reader's hand, 8 stay in the socket.
  Sender s(place.path);
  for (int i = 0; i < 17; ++i) s.Send("evlog: 192.0.2." + std::to_string(i) + "|black|2024-05-01T10:00:00Z");
  while (q->Size() < 8) std::this_thread::sleep_for(1ms);
  stop.Raise();
  // Once the watcher has begun to drain, the socket takes nothing new.
  auto closing = [&] {
    auto info = rec_->At(logger::Level::Info);
    return std::find(info.begin(), info.end(), "closing reqwarden") != info.end();
  };
  for (int i = 0; i < 500 && !closing(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  const std::string late = "evlog: 192.0.2.99|black|2024-05-01T10:00:00Z";
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, place.path.c_str(), sizeof to.sun_path - 1);
  int c = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(sendto(c, late.data(), late.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(errno, EPIPE) << strerror(errno);
  close(c);
  std::vector<std::string> got = PopAddresses(*q, 17);
  task.join();
  EXPECT_TRUE(result.ok()) << result.Message();
  EXPECT_EQ(q->Size(), 0u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "192.0.2." + std::to_string(i));
  EXPECT_FALSE(fs::exists(place.path));
  EXPECT_TRUE(rec_->At(logger::Level::Error).empty());
}

using evr::testing::KeepingStore;

// A kept socket is read empty at stop as well, but not shut: what is sent
// after the stop waits in it for the next process, which reads it once.
TEST_F(WithLog, TaskWithAKeptSocketCountsWhatIsQueuedAndLeavesItOpen) {
  RequestConsumers consumers;
  auto q = consumers["black"] = std::make_shared<RequestQueue>(8);
  SocketPlace place{dir_ + "/kept.sock", "", 0755};
  KeepingStore store;
  Signal stop, ready;
  Error result = Error::New("not returned");
  std::thread task([&] { result = RunBlockedRequestTask(place, [&] { ready.Raise(); }, consumers, stop, store); });
  ASSERT_TRUE(ready.WaitFor(5s));
  Sender s(place.path);
  for (int i = 0; i < 17; ++i) s.Send("evlog: 192.0.2." + std::to_string(i) + "|black|2024-05-01T10:00:00Z");
  while (q->Size() < 8) std::this_thread::sleep_for(1ms);
  stop.Raise();
  std::vector<std::string> got = PopAddresses(*q, 17);
  task.join();
  EXPECT_TRUE(result.ok()) << result.Message();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "192.0.2." + std::to_string(i));
  // The file stays, the socket takes datagrams, and the next process reads
  // only what came after the stop.
  EXPECT_TRUE(fs::exists(place.path));
  s.Send("evlog: 192.0.2.99|black|2024-05-01T10:00:00Z");
  Signal stop2, ready2;
  std::thread next([&] { result = RunBlockedRequestTask(place, [&] { ready2.Raise(); }, consumers, stop2, store); });
  auto r = q->PopFor(5s);
  EXPECT_TRUE(r.has_value() && r->IP.ToString() == "192.0.2.99");
  stop2.Raise();
  next.join();
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_TRUE(rec_->At(logger::Level::Error).empty());
}

// A socket an earlier process kept is taken back only when it is still what
// the configuration asks for.
TEST_F(WithLog, KeptSocketMustFitThePlace) {
  const std::string path = dir_ + "/kept.sock";
  auto s = SetupSocket(path, "", 0755);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string other = getuid() == 0 ? "nobody" : "root";
  passwd* them = getpwnam(other.c_str());
  ASSERT_NE(them, nullptr);
  const std::string other_ids = std::to_string(them->pw_uid) + ":" + std::to_string(them->pw_gid);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const std::string my_ids = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  struct Case {
    SocketPlace place;
    std::string why;  // "" when it fits
  };
  const std::vector<Case> cases = {
      {{path, "", 0755}, ""},
      {{path, me->pw_name, 0755}, ""},
      {{path, "", 0700}, "mode 0755, not 0700"},
      {{dir_ + "/other.sock", "", 0755}, "bound at " + path + ", not at " + dir_ + "/other.sock"},
      {{path, other, 0755}, "owned by " + my_ids + ", not by " + other + " (" + other_ids + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckKeptSocket(s->fd(), c.place).Message(), c.why) << c.place.path;

  Fd stream(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(CheckKeptSocket(stream.get(), {path, "", 0755}).Message(), "not a datagram socket");
  // Another socket bound at the path since (a second instance that has
  // died): the same name, mode and owner, but the file is not this socket's.
  {
    auto second = SetupSocket(path, "", 0755);
    ASSERT_TRUE(second.ok()) << second.error().Message();
    EXPECT_TRUE(CheckKeptSocket(second->fd(), {path, "", 0755}).ok());
  }
  EXPECT_NE(CheckKeptSocket(s->fd(), {path, "", 0755}).Message().find(path + " is another socket's file"),
            std::string::npos)
      << CheckKeptSocket(s->fd(), {path, "", 0755}).Message();
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(CheckKeptSocket(s->fd(), {path, "", 0755}).Message(),
            "stat " + path + ": No such file or directory");
}

// A kept socket that does not fit is given up, with a line in the log, and
// the task opens a new one in its place and keeps that instead: one of
// another mode, and one whose path another socket has taken since (senders
// would reach that one's file and be refused).
TEST_F(WithLog, TaskReplacesAKeptSocketThatDoesNotFit) {
  const std::string path = dir_ + "/kept.sock";
  struct Case {
    const char* name;
    mode_t kept_mode;
    bool rebound;  // another socket bound at the path, then closed
    std::string why;
  };
  const std::vector<Case> cases = {
      {"other mode", 0700, false, "mode 0700, not 0755"},
      {"another socket's file", 0755, true, path + " is another socket's file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->Clear();
    RequestConsumers consumers;
    auto q = consumers["black"] = std::make_shared<RequestQueue>(8);
    KeepingStore store;
    {
      auto old = SetupSocket(path, "", c.kept_mode);
      ASSERT_TRUE(old.ok());
      ASSERT_TRUE(store.Keep(kStoreName, old->fd()));
    }
    if (c.rebound) {
      ASSERT_TRUE(SetupSocket(path, "", 0755).ok());
    }
    SocketPlace place{path, "", 0755};
    Signal stop, ready;
    Error result = Error::New("not returned");
    std::thread task([&] { result = RunBlockedRequestTask(place, [&] { ready.Raise(); }, consumers, stop, store); });
    ASSERT_TRUE(ready.WaitFor(5s));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    Sender(path).Send("evlog: 192.0.2.1|black|2024-05-01T10:00:00Z");
    auto r = q->PopFor(5s);
    EXPECT_TRUE(r.has_value());
    stop.Raise();
    task.join();
    EXPECT_TRUE(result.ok()) << result.Message();
    const auto warns = rec_->At(logger::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    const std::string prefix = "the stored reqwarden socket does not fit: ";
    EXPECT_EQ(warns[0].rfind(prefix + c.why, 0), 0u) << warns[0];
    Fd kept = store.Take(kStoreName);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(CheckKeptSocket(kept.get(), place).ok()) << "the new socket is the one kept";
  }
}

TEST_F(WithLog, TaskRunsUntilStopAndRemovesSocket) {
  RequestConsumers consumers;
  consumers["black"] = std::make_shared<RequestQueue>(8);
  SocketPlace place{dir_ + "/task.sock", "", 0755};
  Signal stop, ready;
  Error result = Error::New("not returned");
  std::thread task([&] { result = RunBlockedRequestTask(place, [&] { ready.Raise(); }, consumers, stop); });
  ASSERT_TRUE(ready.WaitFor(5s));
  EXPECT_TRUE(fs::exists(place.path));
  Sender(place.path).Send("evlog: 198.51.100.3|black|2024-05-01T10:00:00Z");
  auto r = consumers["black"]->PopFor(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->IP.ToString(), "198.51.100.3");
  // the reader is now waiting in a read; stop must end it at once
  auto t0 = std::chrono::steady_clock::now();
  stop.Raise();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(result.ok()) << result.Message();
  EXPECT_FALSE(fs::exists(place.path));
  auto info = rec_->At(logger::Level::Info);
  EXPECT_EQ(info, (std::vector<std::string>{"listening reqwarden started", "closing reqwarden",
                                            "listening reqwarden stopped"}));
}

// The watcher may close the distributor while the task is still starting
// its reader; the task must end cleanly either way.
TEST_F(WithLog, TaskWithStopAlreadyRaised) {
  RequestConsumers consumers;
  consumers["black"] = std::make_shared<RequestQueue>(8);
  Signal stop;
  stop.Raise();
  for (int i = 0; i < 20; ++i) {
    SocketPlace place{dir_ + "/early.sock", "", 0755};
    bool ready = false;
    EXPECT_TRUE(RunBlockedRequestTask(place, [&] { ready = true; }, consumers, stop).ok());
    EXPECT_TRUE(ready);
    EXPECT_FALSE(fs::exists(place.path));
  }
}

TEST_F(WithLog, TaskSetupFailureReturnsErrorWithoutReady) {
  RequestConsumers consumers;
  Signal stop;
  bool ready = false;
  Error err = RunBlockedRequestTask(SocketPlace{dir_ + "/none/x.sock", "", 0755}, [&] { ready = true; }, consumers,
                                    stop);
  EXPECT_FALSE(ready);
  EXPECT_EQ(err.Message().rfind("failed to listen unixgram ", 0), 0u) << err.Message();
  err = RunBlockedRequestTask(SocketPlace{dir_ + "/y.sock", "evr-no-such-user-x", 0755}, [&] { ready = true; },
                              consumers, stop);
  EXPECT_FALSE(ready);
  EXPECT_EQ(err.Message(), "user: unknown user evr-no-such-user-x");
}

// With the process short of descriptors, every step of the task that needs
// one fails with an error the restart runner can retry (exit 1 below, 2 when
// it was the distributor's event), never with a fault (a signal) or a hang.
TEST_F(WithLog, TaskShortOfDescriptorsReturnsErrors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime checks a virtual call's target by writing the
  // memory through a pipe of its own: with no descriptor left it takes a
  // sound object for a bad one and ends the child. The plain build runs this.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  RequestConsumers consumers;
  consumers["black"] = std::make_shared<RequestQueue>(8);
  std::vector<int> statuses;
  for (int free = 0; free <= 6; ++free) {
    const std::string path = dir_ + "/fd" + std::to_string(free) + ".sock";
    int st = evr::testing::RunWithFreeDescriptors(free, [&] {
      Signal stop;
      stop.Raise();
      Error err = RunBlockedRequestTask(SocketPlace{path, "", 0755}, nullptr, consumers, stop);
      if (!err) return 0;
      return err.Message().find("eventfd") != std::string::npos ? 2 : 1;
    });
    EXPECT_TRUE(st == 0 || st == 1 || st == 2) << free << " free descriptors: status " << st;
    EXPECT_FALSE(fs::exists(path)) << "the socket file is removed on every way out";
    statuses.push_back(st);
  }
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), 2), statuses.end()) << "the event's failure was met";
  EXPECT_EQ(statuses.back(), 0) << "with enough descriptors the task runs";
}

// Two throw-away system users, made with useradd under names of this
// process's own and removed with userdel on every way out, so the verdict
// does not depend on the users the host has.
class ThrowAwayUsers {
 public:
  // "" when made, otherwise why not.
  std::string Make() {
    if (std::system("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0)
      return "useradd/userdel (package passwd) missing";
    for (const char* role : {"o", "c"}) {
      const std::string name = "evrt" + std::to_string(getpid()) + role;
      if (std::system(("useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                       name + " >/dev/null 2>&1")
                          .c_str()) != 0)
        return "useradd " + name + " failed";
      names_.push_back(name);
      const passwd* pw = getpwnam(name.c_str());
      if (pw == nullptr) return "no entry for " + name + " after useradd";
      ids_.push_back({pw->pw_uid, pw->pw_gid});
    }
    return "";
  }
  ~ThrowAwayUsers() {
    for (const std::string& n : names_) (void)std::system(("userdel " + n + " >/dev/null 2>&1").c_str());
  }
  const std::string& name(size_t i) const { return names_[i]; }
  uid_t uid(size_t i) const { return ids_[i].first; }
  gid_t gid(size_t i) const { return ids_[i].second; }

 private:
  std::vector<std::string> names_;
  std::vector<std::pair<uid_t, gid_t>> ids_;
};

// The socket's file keeps other users from sending, but a descriptor the
// owner connected and handed to another user over SCM_RIGHTS would not:
// each datagram is taken by its sender's credentials, from the owner and
// root only. The others are dropped, counted, and logged once for the burst.
TEST_F(WithLog, DatagramsFromOtherThanTheOwnerAndRootAreDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: throw-away users and changing identity";
  ThrowAwayUsers users;
  if (std::string why = users.Make(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the owner reaches the socket
  RequestConsumers consumers;
  consumers["black"] = std::make_shared<RequestQueue>(64);
  SocketPlace place{dir_ + "/req.sock", users.name(0), 0755};
  Signal stop, ready;
  Error result = Error::New("not returned");
  std::thread task([&] { result = RunBlockedRequestTask(place, [&] { ready.Raise(); }, consumers, stop); });
  ASSERT_TRUE(ready.WaitFor(5s));
  const uint64_t before = ForeignDatagrams().load();

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string t = "|black|2024-05-01T10:00:00Z";
  // The owner sends one of its own, then hands its connected socket on.
  const int owner = evr::testing::RunInChild([&] {
    if (setgid(users.gid(0)) != 0 || setuid(users.uid(0)) != 0) return 2;
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, place.path.c_str(), sizeof sa.sun_path - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 3;
    const std::string own = "evlog: 198.51.100.1" + t;
    if (send(s, own.data(), own.size(), 0) != static_cast<ssize_t>(own.size())) return 4;
    char one = 1;
    iovec iov{&one, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    return sendmsg(pair[0], &msg, 0) == 1 ? 0 : 5;
  });
  ASSERT_EQ(owner, 0);
  // The other user sends 25 forged ones through the descriptor it got.
  const int customer = evr::testing::RunInChild([&] {
    if (setgid(users.gid(1)) != 0 || setuid(users.uid(1)) != 0) return 2;
    char one;
    iovec iov{&one, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(pair[1], &msg, 0) != 1) return 3;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return 4;
    int s;
    std::memcpy(&s, CMSG_DATA(c), sizeof s);
    const std::string forged = "evlog: 203.0.113.66" + t;
    for (int i = 0; i < 25; ++i) {
      if (send(s, forged.data(), forged.size(), 0) != static_cast<ssize_t>(forged.size())) return 5;
    }
    return 0;
  });
  ASSERT_EQ(customer, 0);
  close(pair[0]);
  close(pair[1]);
  // Root's own, last: once it is queued, everything before it was read.
  Sender(place.path).Send("evlog: 198.51.100.2" + t);
  EXPECT_EQ(PopAddresses(*consumers["black"], 2), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(consumers["black"]->Size(), 0u) << "a forged datagram was counted";
  EXPECT_EQ(ForeignDatagrams().load() - before, 25u);
  const auto warnings = rec_->At(logger::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u) << "one line for the burst";
  EXPECT_NE(warnings[0].find("dropped 1 blocked-request datagram(s) not sent by the socket's owner (uid " +
                             std::to_string(users.uid(0)) + ") or root, the last from uid " +
                             std::to_string(users.uid(1))),
            std::string::npos)
      << warnings[0];
  stop.Raise();
  task.join();
  EXPECT_TRUE(result.ok()) << result.Message();
}

TEST(SocketPlace, DefaultIsBelowTheRoot) {
  setenv("EVENTRELAY_ROOT", "/tmp/evr-root", 1);
  SocketPlace p = DefaultSocketPlace();
  unsetenv("EVENTRELAY_ROOT");
  EXPECT_EQ(p.path, "/tmp/evr-root/var/run/castellan-reqwarden-eventrelay.socket");
  EXPECT_EQ(p.owner, "castellan-reqwarden");
  EXPECT_EQ(p.mode, 0755u);
}

// The owner variable names another owner; set but empty (or blank) it is the
// same as unset, never "no owner", which would leave the socket with root.
TEST(SocketPlace, OwnerFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    const char* owner;
  } cases[] = {
      {nullptr, "castellan-reqwarden"}, {"", "castellan-reqwarden"}, {" \t", "castellan-reqwarden"},
      {"nobody", "nobody"},             {" nobody\n", "nobody"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(kSocketOwnerEnv, c.value, 1);
    } else {
      unsetenv(kSocketOwnerEnv);
    }
    EXPECT_EQ(DefaultSocketPlace().owner, c.owner) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kSocketOwnerEnv);
}

}  // namespace
}  // namespace evr::reqwarden
