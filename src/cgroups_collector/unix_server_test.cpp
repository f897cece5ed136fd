#include "cgroups_collector/unix_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "cgroups_collector/counters.h"
#include "cgroups_collector/message/message.h"
#include "cgroups_collector/test_util_test.h"
#include "core/child_process_test.h"
#include "utils/log_capture_test.h"
#include "core/keeping_store_test.h"

namespace evr::cgroups_collector {
namespace {

using evr::testing::LogCapture;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    ASSERT_GT(n, 0);
    b.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits until the connection is closed by the server (read gives 0 or an error).
bool WaitClosed(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::read(fd, &c, 1);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unixServerOptions o;
    o.drainGrace = 300ms;
    o.readTimeout = 500ms;
    auto s = newUnixServer(path, 0700, saving, o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
    serving = std::thread([this] { server->serve(stop); });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    stop.Raise();
    if (serving.joinable()) serving.join();
  }
  std::vector<double> Exec(const std::string& slice) {
    auto m = saving.copyAndClearCgroupSeries();
    return m[slice].seriesMap[kExecutionTimeMetric];
  }
  std::string Frame(const std::string& slice, int64_t ns) { return *message::EncodeFrame(slice, ns); }

  TempDir dir;
  std::string path = dir.str() + "/run/castellan-eventrelay/time.sock";
  savingContext saving{dir.str() + "/reports"};
  Signal stop;
  std::unique_ptr<unixServer> server;
  std::thread serving;
};

TEST_F(ServerTest, SocketAndDirectoryAreOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "closing removes the socket file";
}

TEST_F(ServerTest, RecordsFramesAsTheyArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // on one connection, then closed
    std::vector<double> want;
  } cases[] = {
      {"whole", {Frame("Rampart.slice", 1500000000)}, {1500000000}},
      {"in pieces", {Frame("Rampart.slice", 7).substr(0, 1), Frame("Rampart.slice", 7).substr(1, 1),
                     Frame("Rampart.slice", 7).substr(2, 5), Frame("Rampart.slice", 7).substr(7)}, {7}},
      {"two frames, first counts", {Frame("Rampart.slice", 1) + Frame("Rampart.slice", 2)}, {1}},
      {"negative", {Frame("Rampart.slice", -3)}, {-3}},
      {"short frame", {Frame("Rampart.slice", 9).substr(0, 10)}, {}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const uint64_t recorded = ProcessCounters().FramesRecorded;
    int fd = Dial(path);
    ASSERT_GE(fd, 0) << c.name;
    for (const auto& w : c.writes) {
      WriteAll(fd, w);
      std::this_thread::sleep_for(20ms);
    }
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(WaitClosed(fd, 5000ms)) << c.name;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Exec("Rampart.slice"), c.want) << c.name;
    EXPECT_EQ(ProcessCounters().FramesRecorded, recorded + c.want.size()) << c.name;
    EXPECT_EQ(logs.CountAtLeast(logger::Level::Error), 0u) << c.name << "\n" << logs.Dump();
  }
}

TEST_F(ServerTest, BadBodiesAreLoggedAndDropped) {
  struct Case {
    std::string bytes;
    const char* log;
    std::atomic<uint64_t> AccountingCounters::*counter;  // counts the frame
  } cases[] = {
      {std::string("\x00\x00\x01", 3), "failed to unmarshal message: ", &AccountingCounters::FramesMalformed},  // empty body + one byte
      {std::string("\x00\x03\x0a\x01x", 5), "failed to unmarshal message: ", &AccountingCounters::FramesMalformed},  // no time_ns
      {std::string("\xff\xff", 2) + std::string(70000, 'a'), "failed to read message: ", &AccountingCounters::FramesFailed},  // too long
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const uint64_t before = (ProcessCounters().*c.counter).load();
    int fd = Dial(path);
    ASSERT_GE(fd, 0);
    ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(WaitClosed(fd, 5000ms));
    ::close(fd);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logs.HasPrefix(c.log)) << logs.Dump();
    EXPECT_EQ((ProcessCounters().*c.counter).load(), before + 1) << c.log;
  }
  EXPECT_TRUE(saving.copyAndClearCgroupSeries().empty());
}

// A client that connects and never finishes its frame is cut off after the
// read limit, records nothing and does not hold the shutdown.
TEST_F(ServerTest, StalledClientIsClosedAndDoesNotHoldShutdown) {
  LogCapture logs;
  int stalled = Dial(path);
  ASSERT_GE(stalled, 0);
  WriteAll(stalled, Frame("Rampart.slice", 5).substr(0, 4));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitClosed(stalled, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(logs.HasPrefix("failed to read message: ")) << logs.Dump();
  int idle = Dial(path);  // sends nothing at all
  ASSERT_GE(idle, 0);
  t0 = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(stalled);
  ::close(idle);
  EXPECT_TRUE(saving.copyAndClearCgroupSeries().empty());
}

TEST_F(ServerTest, AcceptsDuringTheDrainGraceThenRefuses) {
  stop.Raise();
  std::this_thread::sleep_for(100ms);
  int fd = Dial(path);
  ASSERT_GE(fd, 0) << "still accepting within the grace";
  WriteAll(fd, Frame("Rampart.slice", 11));
  ::close(fd);
  serving.join();
  EXPECT_EQ(Exec("Rampart.slice"), (std::vector<double>{11}));
  EXPECT_LT(Dial(path), 0);
}

// With no descriptor left for the connection it should accept, the server
// waits between attempts instead of spinning (the pending connection keeps
// the listener readable), and takes the connection once descriptors free up.
TEST(UnixServerShortOfDescriptors, AcceptBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime checks a virtual call's target by writing the
  // memory through a pipe of its own: with no descriptor left it takes a
  // sound object for a bad one and ends the child. The plain build runs this.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  TempDir dir;
  const std::string path = dir.str() + "/time.sock";
  int st = evr::testing::RunInChild([&] {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 256);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    savingContext saving{dir.str() + "/reports"};
    auto s = newUnixServer(path, 0700, saving);
    if (!s.ok()) return 10;
    std::unique_ptr<unixServer> server = std::move(*s);
    Signal stop;
    LogCapture logs;
    std::thread serving([&] { server->serve(stop); });
    // Fill the descriptor table but for the client's socket, then let the
    // server try for half a second.
    std::vector<int> fill;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
    ::close(fill.back());
    fill.pop_back();
    int client = Dial(path);
    if (client < 0) return 11;
    std::this_thread::sleep_for(500ms);
    size_t failures = 0;
    for (const auto& l : logs.Lines()) failures += l.message.rfind("failed to accept connection: ", 0) == 0;
    for (int fd : fill) ::close(fd);
    std::string f = *message::EncodeFrame("Rampart.slice", 42);
    bool sent = ::write(client, f.data(), f.size()) == static_cast<ssize_t>(f.size());
    ::shutdown(client, SHUT_WR);
    bool closed = WaitClosed(client, 5000ms);
    ::close(client);
    stop.Raise();
    serving.join();
    auto series = saving.copyAndClearCgroupSeries();
    if (failures == 0) return 1;   // the exhaustion was not met
    if (failures > 20) return 2;   // spinning: one attempt (and line) per turn
    if (!sent || !closed || series["Rampart.slice"].seriesMap[kExecutionTimeMetric] != std::vector<double>{42}) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(st, 0) << "1: no failure met, 2: spinning, 3: the connection was not served afterwards";
}

using evr::testing::KeepingStore;

// A kept listener outlives its server: the stop leaves the file and the
// socket as they are, a report sent in between waits in the backlog, and the
// next server takes the listener over and records it.
TEST(KeptUnixServer, AReportSentBetweenTwoServersIsRecordedByTheSecond) {
  TempDir dir;
  const std::string path = dir.str() + "/run/time.sock";
  savingContext saving{dir.str() + "/reports"};
  KeepingStore store;
  unixServerOptions o;
  o.store = &store;
  o.drainGrace = 5s;  // a kept listener has none: the next server serves
  {
    auto s = newUnixServer(path, 0700, saving, o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    Signal stop;
    std::thread serving([&] { (*s)->serve(stop); });
    stop.Raise();
    const auto t0 = std::chrono::steady_clock::now();
    serving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(path))) << "the kept socket's file was removed";
  int fd = Dial(path);
  ASSERT_GE(fd, 0) << "the kept listener refused a client: " << strerror(errno);
  WriteAll(fd, *message::EncodeFrame("Rampart.slice", 42));
  ::shutdown(fd, SHUT_WR);

  LogCapture logs;
  auto next = newUnixServer(path, 0700, saving, o);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  Signal stop;
  std::thread serving([&] { (*next)->serve(stop); });
  EXPECT_TRUE(WaitClosed(fd, 5000ms));
  ::close(fd);
  stop.Raise();
  serving.join();
  auto m = saving.copyAndClearCgroupSeries();
  EXPECT_EQ(m["Rampart.slice"].seriesMap[kExecutionTimeMetric], std::vector<double>{42});
  EXPECT_NE(logs.Dump().find("took over the stored run-time report socket " + path), std::string::npos)
      << logs.Dump();

  // A kept listener of another mode is given up for a new one.
  LogCapture logs2;
  auto other = newUnixServer(path, 0750, saving, o);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_NE(logs2.Dump().find("the stored run-time report socket does not fit: mode 0700, not 0750: opening a new one"),
            std::string::npos)
      << logs2.Dump();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Reports whose connections wait in a kept listener's queue when the stop
// comes are recorded by this server before it ends, whether or not the
// listener outlives it: on a stop for good the manager drops the listener,
// and them with it. Here the stop comes while the server starts the thread
// of the first of five connections, the other four waiting in the queue.
TEST(KeptUnixServer, ReportsWaitingAtTheStopAreRecordedBeforeTheEnd) {
  TempDir dir;
  const std::string path = dir.str() + "/run/time.sock";
  savingContext saving{dir.str() + "/reports"};
  KeepingStore store;
  Signal stop;
  unixServerOptions o;
  o.store = &store;
  o.startThread = [&stop](std::function<void()> body) {
    if (!stop.Raised()) {
      stop.Raise();
      // Long enough for the server's closer to take the stop.
      std::this_thread::sleep_for(200ms);
    }
    return std::thread(std::move(body));
  };
  auto s = newUnixServer(path, 0700, saving, o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::vector<int> clients;
  for (int i = 1; i <= 5; ++i) {
    int fd = Dial(path);
    ASSERT_GE(fd, 0) << strerror(errno);
    WriteAll(fd, *message::EncodeFrame("Rampart.slice", i));
    ::shutdown(fd, SHUT_WR);
    clients.push_back(fd);
  }
  (*s)->serve(stop);
  for (int fd : clients) {
    EXPECT_TRUE(WaitClosed(fd, 5000ms));
    ::close(fd);
  }
  auto m = saving.copyAndClearCgroupSeries();
  std::vector<double> got = m["Rampart.slice"].seriesMap[kExecutionTimeMetric];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "the kept listener's file stays for the next process";
}

// A kept listener whose path another listener has taken since (a second
// instance that has died) is given up: its clients would reach the other
// file and be refused. The new listener is the one they reach.
TEST(KeptUnixServer, AListenerWhoseFileIsAnothersIsReplaced) {
  TempDir dir;
  const std::string path = dir.str() + "/run/time.sock";
  savingContext saving{dir.str() + "/reports"};
  KeepingStore store;
  unixServerOptions o;
  o.store = &store;
  ASSERT_TRUE(newUnixServer(path, 0700, saving, o).ok());  // kept, its file left in place
  {
    int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(::listen(other, 4), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    ::close(other);
  }
  LogCapture logs;
  auto next = newUnixServer(path, 0700, saving, o);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_NE(logs.Dump().find("the stored run-time report socket does not fit: " + path + " is another socket's file"),
            std::string::npos)
      << logs.Dump();
  int fd = Dial(path);
  ASSERT_GE(fd, 0) << "the new listener refused a client: " << strerror(errno);
  WriteAll(fd, *message::EncodeFrame("Rampart.slice", 9));
  ::shutdown(fd, SHUT_WR);
  Signal stop;
  stop.Raise();
  (*next)->serve(stop);
  EXPECT_TRUE(WaitClosed(fd, 5000ms));
  ::close(fd);
  auto m = saving.copyAndClearCgroupSeries();
  EXPECT_EQ(m["Rampart.slice"].seriesMap[kExecutionTimeMetric], std::vector<double>{9});
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A connection thread that cannot start (the system is out of threads) costs
// that connection only: it is logged and closed, nothing leaks, and the next
// connection is served.
TEST(UnixServerThreadStart, AFailedStartClosesTheConnectionAndServingGoesOn) {
  TempDir dir;
  const std::string path = dir.str() + "/time.sock";
  savingContext saving{dir.str() + "/reports"};
  const size_t fds_before = OpenDescriptors();
  std::atomic<int> starts{0};
  unixServerOptions o;
  o.drainGrace = 200ms;
  o.startThread = [&starts](std::function<void()> body) {
    if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return std::thread(std::move(body));
  };
  LogCapture logs;
  {
    auto s = newUnixServer(path, 0700, saving, o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::unique_ptr<unixServer> server = std::move(*s);
    Signal stop;
    std::atomic<bool> escaped{false};
    std::thread serving([&] {
      try {
        server->serve(stop);
      } catch (...) {
        escaped = true;
      }
    });
    for (int64_t ns : {1, 2}) {
      int fd = Dial(path);
      if (fd < 0) {
        ADD_FAILURE() << "connection " << ns << " refused: the server stopped listening";
        continue;
      }
      WriteAll(fd, *message::EncodeFrame("Rampart.slice", ns));
      ::shutdown(fd, SHUT_WR);
      EXPECT_TRUE(WaitClosed(fd, 5000ms)) << "connection " << ns << " is closed by the server";
      ::close(fd);
    }
    stop.Raise();
    serving.join();
    EXPECT_FALSE(escaped) << "the failure ended the accept loop";
  }
  EXPECT_EQ(starts.load(), 2);
  auto series = saving.copyAndClearCgroupSeries();
  EXPECT_EQ(series["Rampart.slice"].seriesMap[kExecutionTimeMetric], std::vector<double>{2});
  EXPECT_TRUE(logs.Has(logger::Level::Error,
                       "failed to accept connection: start connection thread: Resource temporarily unavailable"))
      << logs.Dump();
  EXPECT_EQ(OpenDescriptors(), fds_before) << "a descriptor leaked";
}

TEST(NewUnixServer, StaleFileRemovedAndFailuresReported) {
  TempDir dir;
  savingContext saving{dir.str() + "/r"};
  std::string path = dir.str() + "/sock";
  testing::WriteFile(path, "stale");
  {
    auto s = newUnixServer(path, 0700, saving);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    int fd = Dial(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  testing::WriteFile(dir.str() + "/file", "x");
  auto bad = newUnixServer(dir.str() + "/file/sock", 0700, saving);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to create socket directory: ", 0), 0u) << bad.error().Message();
  auto longPath = newUnixServer(dir.str() + "/" + std::string(200, 'p'), 0700, saving);
  ASSERT_FALSE(longPath.ok());
  EXPECT_EQ(longPath.error().Message().rfind("failed to listen on ", 0), 0u);
}

}  // namespace
}  // namespace evr::cgroups_collector
