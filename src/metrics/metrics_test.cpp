#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/child_process_test.h"
#include "core/fault.h"
#include "logger/line_recorder.h"
#include "logger/logger.h"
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
  // rcvbuf > 0: the socket's receive buffer, set before the connect.
  explicit Conn(const std::string& address, int rcvbuf = 0) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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
    ended_ = n == 0;
    return out;
  }
  // What one read gives (waiting for it).
  std::string ReadSome() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  bool TimedOut() const { return timed_out_; }
  int fd() const { return fd_; }
  // The last ReadAll ended at the server's orderly close (not a reset, an
  // error or the time limit).
  bool Ended() const { return ended_; }
  // Neither answered nor closed by the server so far.
  bool Open() {
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  bool ended_ = false;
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
      // The absolute form of the target, as RFC 9112 has servers accept it.
      {"GET http://127.0.0.1:9466/metrics?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9466\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "# TYPE renders_total counter\nrenders_total 4\n", 4},
      {"GET HTTP://host/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "# TYPE renders_total counter\nrenders_total 5\n",
       5},
      {"GET http://host:9466 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n", 5},
      {"GET ftp://host/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "malformed request line\n", 5},
      // Empty lines before the request line are passed over.
      {"\r\nGET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "# TYPE renders_total counter\nrenders_total 6\n", 6},
      {"\n\r\n\r\nHEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", 7},
      // Only HTTP/1.x is served; what is not a version at all is malformed.
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n", "only HTTP/1.x is served\n", 7},
      {"GET /metrics HTTP/0.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n", "only HTTP/1.x is served\n", 7},
      {"GET /metrics HTTP/1.1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "malformed request line\n", 7},
      {"GET /metrics SPDY/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "malformed request line\n", 7},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "malformed request line\n", 7},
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
  EXPECT_EQ(server_->Scrapes(), 8u);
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
  // A header that does not end within the server's 8 KiB is refused; the
  // bytes beyond it, unread when the answer goes out, do not turn the close
  // into a reset that would lose the answer.
  std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(60000, 'a');
  Conn c(server_->Address());
  ASSERT_TRUE(c.connected());
  c.Send(huge);
  std::string got = c.ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got;
  EXPECT_TRUE(c.Ended()) << "reset or timed out: " << got;
}

// A client that sends something after its request (the next request of a
// pipeline, a stray line end, a body the server does not read) while a
// large page is on its way gets the whole page and an orderly end: the
// server closes only after reading what came, so the close is no reset that
// would throw away the part of the page still in the kernel.
TEST(MetricsServerClose, InputAfterTheRequestDoesNotCutTheAnswer) {
  const std::string page(2 << 20, 'p');  // far more than the socket buffers hold
  auto s = Listen("127.0.0.1:0", [&](std::string& out) { out += page; });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const struct {
    const char* name;
    std::string request;
    std::string after;  // sent once the answer has begun to arrive
  } cases[] = {
      {"pipelined request", "GET /metrics HTTP/1.1\r\n\r\n", "GET /metrics HTTP/1.1\r\n\r\n"},
      {"stray line end", "GET /metrics HTTP/1.1\r\n\r\n", "\r\n"},
      {"body", "GET /metrics HTTP/1.1\r\nContent-Length: 20\r\n\r\n", "twenty bytes of body"},
  };
  for (const auto& c : cases) {
    // A small receive buffer keeps most of the page waiting in the server.
    Conn conn((*s)->Address(), 4096);
    ASSERT_TRUE(conn.connected()) << c.name;
    conn.Send(c.request);
    std::string got = conn.ReadSome();
    ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name;
    conn.Send(c.after);
    got += conn.ReadAll();
    EXPECT_TRUE(conn.Ended()) << c.name << ": reset or timed out after " << got.size() << " bytes";
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << c.name;
    EXPECT_EQ(got.size() - body - 4, page.size()) << c.name;
  }
  EXPECT_EQ((*s)->Scrapes(), 3u);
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
// longest for its request (here at once: evict_after 0), telling it why with
// a 503; a connection being answered is not taken first.
TEST(MetricsServerClients, TheOldestWaitingConnectionMakesRoomWithA503) {
  ServerOptions opts;
  opts.read_timeout = 60s;
  opts.max_connections = 4;
  opts.evict_after = 0ms;
  auto s = Listen("127.0.0.1:0", [](std::string& out) { out += "up 1\n"; }, opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string& addr = (*s)->Address();
  std::vector<std::unique_ptr<Conn>> c;
  for (int i = 0; i < 6; ++i) {
    c.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(c.back()->connected());
    // Part of a request from the oldest: read before its close, so the 503
    // is not lost to a reset.
    if (i == 0) c[0]->Send("GET /met");
  }
  const auto evicted = [](Conn& conn) {
    std::string got = conn.ReadAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\ntoo many connections, try again\n"), std::string::npos) << got;
    EXPECT_TRUE(conn.Ended());
  };
  // The two oldest are closed; the other four are held.
  evicted(*c[0]);
  evicted(*c[1]);
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(c[i]->Open()) << i;
  EXPECT_EQ((*s)->Evicted(), 2u);
  // A scrape makes room for itself the same way (c[2] goes) and is answered.
  std::string got = Get(addr, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << got;
  evicted(*c[2]);
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(c[i]->Open()) << i;
}

// A burst of clients that connect first and send their requests next (more
// than the server holds) are all answered: none has waited long enough to be
// closed, so the later ones wait in the listen queue until places free up.
TEST(MetricsServerClients, ABurstThatSendsAfterConnectingIsServedWhole) {
  ServerOptions opts;
  opts.max_connections = 4;
  opts.evict_after = 60s;
  auto s = Listen("127.0.0.1:0", [](std::string& out) { out += "up 1\n"; }, opts);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::vector<std::unique_ptr<Conn>> c;
  std::vector<pollfd> fds;
  for (int i = 0; i < 12; ++i) {
    c.push_back(std::make_unique<Conn>((*s)->Address()));
    ASSERT_TRUE(c.back()->connected());
    fds.push_back({c.back()->fd(), POLLIN, 0});
  }
  // Half a second for the server to close any of them (none may be closed;
  // a server that made room at once would have closed eight by then).
  EXPECT_EQ(::poll(fds.data(), fds.size(), 500), 0) << "a client was closed before it could send";
  for (auto& conn : c) conn->Send("GET /metrics HTTP/1.1\r\n\r\n");
  for (size_t i = 0; i < c.size(); ++i) {
    std::string got = c[i]->ReadAll();
    EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << i << ": " << got;
  }
  EXPECT_EQ((*s)->Scrapes(), 12u);
  EXPECT_EQ((*s)->Evicted(), 0u);
}

// Out of descriptors under a flood of connections: the server makes room by
// closing (with a 503) the connection that has waited longest, so a scrape
// is still answered, and it says so in the log once, not once per failure.
// The server runs in a child process whose descriptor table is nearly full;
// the clients are this process's.
TEST(MetricsServerClients, OutOfDescriptorsTheOldestMakesRoomAndTheLineIsRateLimited) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime needs descriptors of its own (it checks memory
  // through a pipe): with none left it ends the child. The plain build runs
  // this.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  int addr_pipe[2], done_pipe[2], report_pipe[2];
  ASSERT_EQ(::pipe(addr_pipe), 0);
  ASSERT_EQ(::pipe(done_pipe), 0);
  ASSERT_EQ(::pipe(report_pipe), 0);
  int status = -2;
  std::thread child([&] {
    status = evr::testing::RunInChild(
        [&]() -> int {
          auto rec = std::make_shared<logger::LineRecorder>(logger::Level::Info);
          logger::SetS(std::make_shared<logger::Logger>(rec, logger::LoggerOptions{}));
          ServerOptions opts;
          opts.read_timeout = 60s;
          opts.evict_after = 0ms;
          auto s = Listen("127.0.0.1:0", [](std::string& out) { out += "up 1\n"; }, opts);
          if (!s.ok()) return 10;
          const std::string addr = (*s)->Address() + "\n";
          if (::write(addr_pipe[1], addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) return 11;
          char b;
          (void)!::read(done_pipe[0], &b, 1);
          (*s)->Stop();
          size_t lines = 0;
          for (const std::string& l : rec->Lines()) {
            lines += l.rfind("ERROR metrics endpoint, failed to accept connection: accept: Too many open files", 0) == 0;
          }
          const std::string report = fmt::format("lines={} failures={} evicted={}\n", lines,
                                                 (*s)->AcceptFailures(), (*s)->Evicted());
          return ::write(report_pipe[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 12;
        },
        60s, /*free=*/8);
  });
  // A child whose server did not start writes no address: the wait is
  // bounded, and the child is ended before the test fails.
  pollfd started{addr_pipe[0], POLLIN, 0};
  if (::poll(&started, 1, 30000) != 1) {
    (void)!::write(done_pipe[1], "x", 1);
    child.join();
    FAIL() << "the server in the child did not start (child status " << status << ")";
  }
  char buf[128] = {};
  const ssize_t n = ::read(addr_pipe[0], buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const std::string addr(buf, static_cast<size_t>(n) - 1);
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 24; ++i) {
    flood.push_back(std::make_unique<Conn>(addr));
    ASSERT_TRUE(flood.back()->connected());
  }
  std::string got = Get(addr, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nup 1\n"), std::string::npos) << got;
  // The oldest of the flood made room, each told why.
  got = flood[0]->ReadAll();
  EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
  ASSERT_EQ(::write(done_pipe[1], "x", 1), 1);
  child.join();
  EXPECT_EQ(status, 0);
  const ssize_t r = ::read(report_pipe[0], buf, sizeof buf - 1);
  ASSERT_GT(r, 0);
  const std::string report(buf, static_cast<size_t>(r));
  unsigned lines = 0, failures = 0, evicted = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "lines=%u failures=%u evicted=%u", &lines, &failures, &evicted), 3) << report;
  EXPECT_GE(failures, 10u) << report;
  EXPECT_GE(evicted, 10u) << report;
  EXPECT_EQ(lines, 1u) << report;
  for (int fd : {addr_pipe[0], addr_pipe[1], done_pipe[0], done_pipe[1], report_pipe[0], report_pipe[1]}) ::close(fd);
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
  // The umask is not the page's: it is for any reader.
  const mode_t old = ::umask(0077);
  Error err = WriteTextfile(dir_, kTextfileName, "a 1\n");
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/eventrelay.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Read(dir_ + "/eventrelay.prom"), "a 1\n");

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

// In a directory other users can write, what others place there (here under
// the name an earlier release used for its temporary file, a name anyone can
// guess) neither stops the page nor receives it: a linked file keeps its
// content and mode, a directory stays as it is, and the page is written all
// the same, every time.
TEST_F(TextfileTest, WhatOthersPlaceInTheDirectoryNeitherStopsNorReceivesThePage) {
  const std::string placed = dir_ + "/.eventrelay.prom.tmp";
  const struct {
    const char* name;
    int (*place)(const char* target, const char* at);
  } cases[] = {
      {"hard link", [](const char* target, const char* at) { return ::link(target, at); }},
      {"symbolic link", [](const char* target, const char* at) { return ::symlink(target, at); }},
      {"directory", [](const char*, const char* at) { return ::mkdir(at, 0755); }},
  };
  for (const auto& c : cases) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "not the page\n"; }
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(c.place(victim.c_str(), placed.c_str()), 0) << c.name;
    struct stat before {};
    ASSERT_EQ(::lstat(placed.c_str(), &before), 0);

    for (const char* page : {"a 1\n", "a 2\n"}) {
      Error err = WriteTextfile(dir_, kTextfileName, page);
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(Read(dir_ + "/eventrelay.prom"), page) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(Read(victim), "not the page\n") << c.name;
    ASSERT_EQ(::lstat((dir_ + "/eventrelay.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // What was placed is still there, untouched; nothing else is left.
    ASSERT_EQ(::lstat(placed.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 3)
        << c.name;
    std::filesystem::remove(placed);
    std::filesystem::remove(victim);
    std::filesystem::remove(dir_ + "/eventrelay.prom");
  }
}

// A directory someone made under the page's name (in a directory others can
// write) stops every write: the failure is told once, every one is counted,
// and once the way is clear the page is written again (and a new failure is
// told again).
TEST_F(TextfileTest, AFailureThatGoesOnIsToldOnceAndCountedEveryTime) {
  const std::string page = dir_ + "/eventrelay.prom";
  ASSERT_EQ(::mkdir(page.c_str(), 0755), 0);
  Textfile tf(dir_, kTextfileName);
  const uint64_t before = TextfileFailures().load();
  Error first = tf.Write("a 1\n");
  ASSERT_TRUE(first);
  EXPECT_NE(first.Message().find(" to " + page + ": Is a directory"), std::string::npos) << first.Message();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tf.Write("a 1\n")) << "told again";
  EXPECT_EQ(TextfileFailures().load() - before, 4u);
  // Nothing of ours is left beside the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  ASSERT_EQ(::rmdir(page.c_str()), 0);
  EXPECT_FALSE(tf.Write("a 2\n"));
  EXPECT_EQ(Read(page), "a 2\n");
  std::filesystem::remove(page);
  ASSERT_EQ(::mkdir(page.c_str(), 0755), 0);
  EXPECT_TRUE(tf.Write("a 3\n")) << "a new failure after a success is told";
  EXPECT_EQ(TextfileFailures().load() - before, 5u);
}

TEST_F(TextfileTest, AMissingDirectoryIsAnErrorNamingThePath) {
  Error err = WriteTextfile(dir_ + "/absent", kTextfileName, "a 1\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "create temporary file in " + dir_ + "/absent: No such file or directory");
}

}  // namespace
}  // namespace evr::metrics
