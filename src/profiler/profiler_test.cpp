/*
 * Runs the endpoint end to end: each test sets PPROF_ENABLE, calls Start and judges the outcome by
 * HTTP answers, the file system and recorded log entries. The fixture installs a logger that keeps
 * its entries in memory, and WaitAddress polls them for the bound address, which is how a test
 * that asks for port 0 learns the real port. What a shutdown logs or removes is checked after stop
 * has returned, when the server's thread has been joined.
 */
#include "profiler/profiler.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace evr::profiler {
namespace {

// Keeps log entries in memory. The server's thread may log while the test reads, so Write and Find
// take the mutex, and Find hands out copies that stay valid when entries grows.
class Recorder : public logger::Core {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Write(const logger::Entry& e) override {
    std::lock_guard lk(mu);
    entries.push_back(e);
  }
  std::vector<logger::Entry> Find(const std::string& msg) {
    std::lock_guard lk(mu);
    std::vector<logger::Entry> out;
    for (auto& e : entries)
      if (e.message == msg) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<logger::Entry> entries;
};

class Profiler : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<Recorder>();
    // A new recorder for each test keeps the entry counts from including those of an earlier test.
    logger::SetL(std::make_shared<logger::Logger>(rec_, logger::LoggerOptions{}));
  }
  // Runs even when an ASSERT ends a test early, so the variable can't leak into the next one.
  void TearDown() override { unsetenv("PPROF_ENABLE"); }
  // "127.0.0.1:PORT" from the "Pprof HTTP server" entry.
  std::string WaitAddress() {
    // Up to 200 tries 10 ms apart, about two seconds; after that the empty result tells the caller
    // that no endpoint came up.
    for (int i = 0; i < 200; ++i) {
      auto e = rec_->Find("Pprof HTTP server");
      if (!e.empty()) {
        std::string json = e[0].fields.at(0).json;  // "\"127.0.0.1:NNN\""
        // The field holds encoded JSON, so the first and last characters are the quotes to drop.
        return json.substr(1, json.size() - 2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  std::shared_ptr<Recorder> rec_;
};

TEST_F(Profiler, DisabledWhenUnsetOrBlank) {
  // The cast gives both list elements the type const char*, which the deduced initializer list
  // needs. Null stands for an unset variable, the blanks for one that trims to nothing.
  for (const char* v : {static_cast<const char*>(nullptr), "   "}) {
    if (v) setenv("PPROF_ENABLE", v, 1);
    else unsetenv("PPROF_ENABLE");
    auto stop = Start();
    stop();
  }
  EXPECT_TRUE(rec_->entries.empty());
}

TEST_F(Profiler, BadAddressLogsAndRuns) {
  setenv("PPROF_ENABLE", "not-an-address", 1);
  auto stop = Start();
  stop();
  auto e = rec_->Find("Pprof server, failed to listen on TCP port");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, logger::Level::DPanic);
  EXPECT_EQ(e[0].fields.at(0).key, "error");
}

TEST_F(Profiler, ServesCommandLineAndAReadableCPUProfile) {
  // The blanks check the trimming; port 0 lets the kernel choose a free port, so parallel runs
  // don't clash.
  setenv("PPROF_ENABLE", " 127.0.0.1:0 ", 1);
  auto stop = Start();
  std::string addr = WaitAddress();
  ASSERT_FALSE(addr.empty());
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  httplib::Client cli("http://" + addr);
  // Must be longer than the one-second profile below, during which the server may send nothing.
  cli.set_read_timeout(std::chrono::seconds(10));

  auto cmd = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  EXPECT_NE(cmd->body.find("profiler_test"), std::string::npos);

  // Burn a little CPU while the profile runs so it has samples.
  std::atomic<bool> busy{true};
  std::thread burner([&] {
    // volatile keeps the compiler from dropping a loop whose result is never used.
    volatile double x = 0;
    while (busy) x = x + 1.0;
  });
  auto prof = cli.Get("/debug/pprof/profile?seconds=1");
  // The burner is joined before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  busy = false;
  burner.join();
  ASSERT_TRUE(prof);
  ASSERT_EQ(prof->status, 200);
  ASSERT_GT(prof->body.size(), 0u);

  std::string path = "/tmp/evr-prof-test-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << prof->body;
  // The format check runs only where google-pprof is installed; elsewhere a body that is not empty
  // is enough.
  if (std::system("command -v google-pprof >/dev/null 2>&1") == 0) {
    // The tool needs the profiled binary for symbols, and /proc/PID/exe names this test program
    // wherever it was built.
    std::string cmdline = "google-pprof --text /proc/" + std::to_string(getpid()) + "/exe " + path + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmdline.c_str()), 0) << "google-pprof could not read the profile";
  }
  std::remove(path.c_str());

  auto trace = cli.Get("/debug/pprof/trace");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 501);

  stop();
  EXPECT_EQ(rec_->Find("Pprof HTTP server stopped").size(), 1u);
}

// ":port" listens on every address of both families, and the log names
// what was bound.
TEST_F(Profiler, PortAloneServesBothFamiliesAndLogsWhatIsBound) {
  setenv("PPROF_ENABLE", ":0", 1);
  auto stop = Start();
  std::string addr = WaitAddress();
  ASSERT_FALSE(addr.empty());
  // The last colon is the one before the port: "[::]:4321" gives "4321".
  const std::string port = addr.substr(addr.rfind(':') + 1);
  ASSERT_NE(port, "0");
  // Creating a socket is the probe for IPv6, and the expected log text and the list of origins
  // both depend on it.
  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  const bool have_v6 = v6 >= 0;
  if (v6 >= 0) ::close(v6);
  std::vector<std::string> origins = {"http://127.0.0.1:" + port};
  if (have_v6) {
    EXPECT_EQ(addr, "[::]:" + port);
    origins.push_back("http://[::1]:" + port);
  } else {
    EXPECT_EQ(addr, "0.0.0.0:" + port) << "no IPv6 here: the IPv4 wildcard";
  }
  for (const auto& origin : origins) {
    httplib::Client cli(origin);
    cli.set_connection_timeout(std::chrono::seconds(5));
    auto res = cli.Get("/debug/pprof/cmdline");
    ASSERT_TRUE(res) << origin << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << origin;
  }
  stop();
}

// One HTTP/1.0 GET over the Unix socket at path: the whole answer, or ""
// with errno set when the connection is refused.
std::string GetUnix(const std::string& path, const std::string& target) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may change errno, and the caller needs the reason connect failed, so it is saved and
    // put back.
    const int e = errno;
    ::close(fd);
    errno = e;
    return "";
  }
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, which is
  // what ends the read loop below.
  const std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// On a shared host loopback is open to every local user: an absolute path
// serves the endpoint on a Unix socket of mode 0600, which only root (the
// daemon's user) can connect to. A socket an earlier process left at the
// path is replaced, the file goes at the stop, and a profile is at most
// 120 seconds long, so no request holds the profiler for long.
TEST_F(Profiler, AUnixSocketPathIsRootsOnlyAndAProfileIsBounded) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/evr-pprof-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // mkdtemp creates the directory with mode 0700. Opened up to 0755, it lets the other user below
  // reach the socket, so a refusal comes from the socket's own mode and not from the directory's.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string path = dir + "/pprof.sock";
  {
    // Binding creates the file and closing the socket does not remove it, which leaves what a
    // killed process would leave.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(stale);
  }
  // A umask of 0 masks nothing, so the mode found below must come from the module itself. The
  // umask belongs to the whole process and is put back right after Start.
  const mode_t old = ::umask(0);  // whatever the umask: 0600
  setenv("PPROF_ENABLE", path.c_str(), 1);
  auto stop = Start();
  ::umask(old);
  ASSERT_EQ(WaitAddress(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
      << "nothing of the set-up is left beside the socket";

  const std::string cmd = GetUnix(path, "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.rfind("HTTP/1.1 200", 0), 0u) << cmd;
  EXPECT_NE(cmd.find("profiler_test"), std::string::npos) << cmd;
  // 121 is the first value over the limit of 120 and 0 asks for no time at all; each must be
  // refused with 400 instead of being cut to fit.
  for (const char* seconds : {"100000", "121", "0"}) {
    const std::string res = GetUnix(path, std::string("/debug/pprof/profile?seconds=") + seconds);
    EXPECT_EQ(res.rfind("HTTP/1.1 400", 0), 0u) << seconds << ": " << res.substr(0, 200);
  }
  // Only root can switch to another user, so the check is skipped otherwise.
  if (::geteuid() == 0) {
    // Another user is refused by the file's mode.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first, since after setuid the process may no longer change it. Exit code 2
      // means the switch failed, 1 that the connection was not refused with EACCES. _exit skips
      // the exit handlers and buffers inherited from the test process.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(GetUnix(path, "/debug/pprof/cmdline").empty() && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user reached the endpoint: " << status;
  }
  stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

// Something that is not a socket at the path is left alone: no endpoint.
TEST_F(Profiler, AUnixSocketPathDoesNotReplaceAFile) {
  char tmpl[] = "/tmp/evr-pprof-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/pprof.sock";
  std::ofstream(path) << "keep\n";
  setenv("PPROF_ENABLE", path.c_str(), 1);
  auto stop = Start();
  stop();
  auto e = rec_->Find("Pprof server, failed to listen on TCP port");
  ASSERT_EQ(e.size(), 1u);
  // The log message is the one used for TCP failures too, so the error field has to show the real
  // reason.
  EXPECT_NE(e[0].fields.at(0).json.find("not a socket"), std::string::npos) << e[0].fields.at(0).json;
  // Reading the text back shows that the file was neither replaced nor emptied.
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove_all(tmpl);
}

TEST_F(Profiler, StopWaitsAtMostFiveSecondsForARunningProfile) {
  setenv("PPROF_ENABLE", "127.0.0.1:0", 1);
  auto stop = Start();
  std::string addr = WaitAddress();
  ASSERT_FALSE(addr.empty());
  auto pending = std::async(std::launch::async, [addr] {
    httplib::Client cli("http://" + addr);
    // Longer than the 30-second profile, so the client is not the side that gives up first.
    cli.set_read_timeout(std::chrono::seconds(60));
    return cli.Get("/debug/pprof/profile?seconds=30");
  });
  // Gives the request time to reach the server; a stop before that would find nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  auto took = std::chrono::steady_clock::now() - t0;
  // Well under the 30 seconds of the profile, so stop can't have waited for its end, with room
  // above the five-second limit for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(15));
  // A shutdown that ran out of time logs the failure and still logs the stop, once each.
  EXPECT_EQ(rec_->Find("Pprof server, failed to shut down HTTP server").size(), 1u);
  EXPECT_EQ(rec_->Find("Pprof HTTP server stopped").size(), 1u);
  pending.wait();
}

}  // namespace
}  // namespace evr::profiler
