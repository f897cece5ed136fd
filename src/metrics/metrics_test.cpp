#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process_test.h"
#include "core/fault.h"
#include "metrics/server.h"
#include "metrics/text.h"
#include "metrics/textfile.h"

namespace evr::metrics {
namespace {

using namespace std::chrono_literals;

TEST(TextWriter, EscapesLabelValuesAndHelpAndWritesSpecialFloats) {
  std::string out;
  TextWriter w(out);
  w.Family("x_total", "Counts \\ things\non two lines \"quoted\".", "counter");
  w.Sample("x_total", {{"rule", "a\"b\\c\nd"}, {"kind", ""}}, uint64_t{18446744073709551615u});
  w.Family("y", "Gauge.", "gauge");
  w.Sample("y", 0.5);
  w.Sample("y", {{"k", "nan"}}, std::nan(""));
  w.Sample("y", {{"k", "inf"}}, -HUGE_VAL);
  w.Sample("y", {{"k", "big"}}, 1.7e9);
  EXPECT_EQ(out,
            "# HELP x_total Counts \\\\ things\\non two lines \"quoted\".\n"
            "# TYPE x_total counter\n"
            "x_total{rule=\"a\\\"b\\\\c\\nd\",kind=\"\"} 18446744073709551615\n"
            "# HELP y Gauge.\n"
            "# TYPE y gauge\n"
            "y 0.5\n"
            "y{k=\"nan\"} NaN\n"
            "y{k=\"inf\"} -Inf\n"
            "y{k=\"big\"} 1700000000\n");
}

TEST(ListenAddress, Parse) {
  const struct {
    const char* text;
    const char* host;  // null: an error
    int port;
    const char* why;
  } cases[] = {
      {"127.0.0.1:9466", "127.0.0.1", 9466, ""},
      {":9466", "", 9466, ""},
      {"[::1]:0", "::1", 0, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"9466", nullptr, 0, "missing port"},
      {"::1:80", nullptr, 0, "too many colons"},
      {"[::1:80", nullptr, 0, "missing ']'"},
      {"127.0.0.1:65536", nullptr, 0, "invalid port"},
      {"127.0.0.1:", nullptr, 0, "invalid port"},
      {"127.0.0.1:9x", nullptr, 0, "invalid port"},
      {"", nullptr, 0, "missing port"},
  };
  for (const auto& c : cases) {
    auto r = ParseListenAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << c.text << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
  }
}

// A connection to the server on loopback; the raw bytes go out as given.
class Conn {
 public:
  explicit Conn(const std::string& address) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Everything until the server closes (or 10 s pass: TimedOut tells).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return out;
  }
  bool TimedOut() const { return timed_out_; }
  // Neither answered nor closed by the server so far.
  bool Open() {
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
};

std::string Get(const std::string& address, const std::string& request) {
  Conn c(address);
  if (!c.connected()) return "";
  c.Send(request);
  return c.ReadAll();
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Listen("127.0.0.1:0", [this](std::string& out) {
      out += "# TYPE renders_total counter\nrenders_total ";
      out += std::to_string(++renders_);
      out += "\n";
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  std::atomic<int> renders_{0};
  std::unique_ptr<Server> server_;
};

TEST_F(MetricsServerTest, AnswersEachRequestKind) {
  const struct {
    const char* request;
    const char* status;  // start of the answer
    const char* body;    // exact body after the header
    int renders;         // page renders after this request
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "# TYPE renders_total counter\nrenders_total 1\n", 1},
      {"GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n", "# TYPE renders_total counter\nrenders_total 2\n", 2},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", 3},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n", 3},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n",
       "only GET and HEAD are served\n", 3},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "malformed request line\n", 3},
  };
  for (const auto& c : cases) {
    std::string got = Get(server_->Address(), c.request);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << "\n" << got;
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), c.body) << c.request;
    EXPECT_EQ(renders_.load(), c.renders) << c.request;
  }
  std::string got = Get(server_->Address(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(got.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nContent-Length: 45\r\n"), std::string::npos) << got;
  EXPECT_EQ(server_->Scrapes(), 4u);
}

TEST_F(MetricsServerTest, RequestInPiecesAndOversizedHeader) {
  {
    Conn c(server_->Address());
    ASSERT_TRUE(c.connected());
    c.Send("GET /met");
    std::this_thread::sleep_for(50ms);
    c.Send("rics HTTP/1.1\r\n");
    std::this_thread::sleep_for(50ms);
    c.Send("\r\n");
    EXPECT_EQ(c.ReadAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  // A header that does not end within the server's 8 KiB is refused. Exactly
  // that much is sent, so everything sent is read and the answer arrives
  // (unread bytes would make the close a reset).
  std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a');
  Conn c(server_->Address());
  ASSERT_TRUE(c.connected());
  c.Send(huge.substr(0, 8192));
  std::string got = c.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got;
}

// Clients that connect and send nothing, or only part of a request, are held
// beside the scrape, not ahead of it: with a request deadline of a minute, a
// server that took them one at a time would not answer within the scraper's
// 10 s.
TEST(MetricsServerClients, IdleAndPartialClientsDoNotHoldUpAScrape) {
  ServerOptions opts;
  opts.read_timeout = 60s;
  auto s = Listen("127.0.0.1:0", [](std::string& out) { out += "up 1\n"; }, opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string& addr = (*s)->Address();
  std::vector<std::unique_ptr<Conn>> idle, partial;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 3; ++i) {
    partial.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(partial.back()->connected());
    partial.back()->Send("GET /metrics HTTP/1.1\r\nX: ");
  }
  std::string got = Get(addr, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << got;
  EXPECT_EQ((*s)->Scrapes(), 1u);
  // They are still held (the server has neither answered nor closed them),
  // and a request finished late is answered.
  for (auto& c : idle) EXPECT_TRUE(c->Open());
  for (auto& c : partial) EXPECT_TRUE(c->Open());
  partial[1]->Send("a\r\n\r\n");
  got = partial[1]->ReadAll();
  EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << got;
  EXPECT_EQ((*s)->Evicted(), 0u);

  // Stop does not wait for any of them.
  const auto t0 = std::chrono::steady_clock::now();
  (*s)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(idle[0]->ReadAll(), "") << "closed by Stop";
}

TEST(MetricsServerClients, ASilentClientIsClosedAtItsDeadline) {
  ServerOptions opts;
  opts.read_timeout = 300ms;
  auto s = Listen("127.0.0.1:0", [](std::string& out) { out += "up 1\n"; }, opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Conn silent((*s)->Address());
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(silent.ReadAll(), "");
  EXPECT_FALSE(silent.TimedOut()) << "the server closed it";
}

// With every place taken, a new connection closes the one that has waited
// longest for its request; a connection being answered is not taken first.
TEST(MetricsServerClients, TheOldestWaitingConnectionMakesRoom) {
  ServerOptions opts;
  opts.read_timeout = 60s;
  opts.max_connections = 4;
  auto s = Listen("127.0.0.1:0", [](std::string& out) { out += "up 1\n"; }, opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string& addr = (*s)->Address();
  std::vector<std::unique_ptr<Conn>> c;
  for (int i = 0; i < 6; ++i) {
    c.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(c.back()->connected());
  }
  // The two oldest are closed; the other four are held.
  EXPECT_EQ(c[0]->ReadAll(), "");
  EXPECT_FALSE(c[0]->TimedOut());
  EXPECT_EQ(c[1]->ReadAll(), "");
  EXPECT_FALSE(c[1]->TimedOut());
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(c[i]->Open()) << i;
  EXPECT_EQ((*s)->Evicted(), 2u);
  // A scrape makes room for itself the same way (c[2] goes) and is answered.
  std::string got = Get(addr, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << got;
  EXPECT_EQ(c[2]->ReadAll(), "");
  EXPECT_FALSE(c[2]->TimedOut());
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(c[i]->Open()) << i;
}

// A fault on the server's thread (here in the page's rendering) goes to the
// process's fault handler, as one in any task does, instead of ending the
// process unreported.
TEST(MetricsServerFault, AFaultWhileServingReachesTheFaultHandler) {
  int st = evr::testing::RunInChild([] {
    SetFaultHandler([](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const Fault& f) {
        ::_exit(std::string(f.what()) == "render broke" ? 42 : 43);
      } catch (...) {
      }
      ::_exit(44);
    });
    auto s = Listen("127.0.0.1:0", [](std::string&) { throw Fault("render broke"); });
    if (!s.ok()) return 10;
    (void)Get((*s)->Address(), "GET /metrics HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(5s);
    return 11;  // the handler never ran
  });
  EXPECT_EQ(st, 42) << "42: the handler saw the fault; 128+6: std::terminate without a report";
}

TEST(MetricsServerListen, FailuresNameTheAddressAndTheCause) {
  auto first = Listen("127.0.0.1:0", [](std::string&) {});
  ASSERT_TRUE(first.ok());
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {(*first)->Address(), "listen tcp " + (*first)->Address() + ": bind: Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port"},
      {"no-such-host.invalid:80", "listen tcp no-such-host.invalid:80: lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    auto r = Listen(c.address, [](std::string&) {});
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
}

TEST(MetricsServerListen, EveryLocalAddressTakesIPv4) {
  auto s = Listen(":0", [](std::string& out) { out += "up 1\n"; });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string& addr = (*s)->Address();
  std::string got = Get("127.0.0.1" + addr.substr(addr.rfind(':')), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << addr << "\n" << got;
}

class TextfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/evr-textfile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(TextfileTest, ReplacesThePageWholeWithMode0644AndNothingElseLeft) {
  const std::string tmp = dir_ + "/.eventrelay.prom.tmp";
  // A temporary file left by an earlier run, with a mode that is not ours.
  { std::ofstream(tmp) << "stale"; }
  ::chmod(tmp.c_str(), 0600);
  const mode_t old = ::umask(0077);
  Error err = WriteTextfile(dir_, kTextfileName, "a 1\n");
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/eventrelay.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Read(dir_ + "/eventrelay.prom"), "a 1\n");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // Readers see one whole page or the other, never a mix or a part.
  const std::string small(100, 'x'), large(200000, 'y');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string got = Read(dir_ + "/eventrelay.prom");
      if (got != small && got != large && got != "a 1\n") ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(WriteTextfile(dir_, kTextfileName, i % 2 ? large : small));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

// In a directory other users can write, a link placed under the temporary
// name must not lead the writer into another file: the linked file keeps its
// content and mode, and the page is written all the same.
TEST_F(TextfileTest, ALinkPlacedUnderTheTemporaryNameLeavesItsTargetAlone) {
  const std::string tmp = dir_ + "/.eventrelay.prom.tmp";
  const struct {
    const char* name;
    int (*place)(const char* target, const char* at);
  } cases[] = {
      {"hard link", [](const char* target, const char* at) { return ::link(target, at); }},
      {"symbolic link", [](const char* target, const char* at) { return ::symlink(target, at); }},
  };
  for (const auto& c : cases) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "not the page\n"; }
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(c.place(victim.c_str(), tmp.c_str()), 0) << c.name;

    Error err = WriteTextfile(dir_, kTextfileName, "a 1\n");
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(Read(victim), "not the page\n") << c.name;
    EXPECT_EQ(Read(dir_ + "/eventrelay.prom"), "a 1\n") << c.name;
    ASSERT_EQ(::lstat((dir_ + "/eventrelay.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp))) << c.name;
    std::filesystem::remove(victim);
    std::filesystem::remove(dir_ + "/eventrelay.prom");
  }
}

TEST_F(TextfileTest, AMissingDirectoryIsAnErrorNamingThePath) {
  Error err = WriteTextfile(dir_ + "/absent", kTextfileName, "a 1\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + dir_ + "/absent/.eventrelay.prom.tmp: No such file or directory");
}

}  // namespace
}  // namespace evr::metrics
