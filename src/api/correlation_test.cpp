#include "api/correlation.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/https_test_server.h"

namespace evr::api {
namespace {

using testing::HttpsTestServer;

class CorrelationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("NO_PROXY", "127.0.0.1", 1);  // loopback never goes through a proxy
    server_ = HttpsTestServer::Start(why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // python3 and openssl come with the project's bootstrap: a peer that does
  // not start is a failure, not a reason to skip.
  void SetUp() override {
    if (!server_) GTEST_FAIL() << "the HTTPS test peer did not start: " << why_;
  }
  std::shared_ptr<http::HttpClient> Trusting(Duration timeout = std::chrono::seconds(30)) {
    return std::make_shared<http::HttpClient>(http::HttpOptions{.timeout = timeout, .ca_file = server_->CAFile()});
  }

  static HttpsTestServer* server_;
  static std::string why_;
};
HttpsTestServer* CorrelationTest::server_ = nullptr;
std::string CorrelationTest::why_;

TEST(Request, EnvelopeEncoding) {
  struct Case {
    Request r;
    std::string want;
  } cases[] = {
      {{"1.2-3", "SERVER_STATS", R"({"a":1})", "0.8"},
       "{\"rpm_ver\":\"1.2-3\",\"method\":\"SERVER_STATS\",\"payload\":{\"a\":1},\"ver\":\"0.8\"}\n"},
      {{"unknown", "", "", "0.8"}, "{\"rpm_ver\":\"unknown\",\"payload\":null,\"ver\":\"0.8\"}\n"},
      {{"<v&>", "M", "[]", "0.8"},
       "{\"rpm_ver\":\"\\u003cv\\u0026\\u003e\",\"method\":\"M\",\"payload\":[],\"ver\":\"0.8\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.Encode(), c.want);
  CorrelationAPI api(std::make_shared<http::HttpClient>(), "https://example.invalid", "9.9-1");
  Request r = api.PrepareCGroupRequest("CGROUP_ACCOUNTING_STATS", "[1]");
  EXPECT_EQ(r.rpm_ver, "9.9-1");
  EXPECT_EQ(r.ver, "0.8");
  EXPECT_EQ(r.method, "CGROUP_ACCOUNTING_STATS");
  EXPECT_EQ(r.payload, "[1]");
}

TEST_F(CorrelationTest, StatusMapping) {
  struct Case {
    std::string segment;
    std::string want;  // "" success
    const Error* kind = nullptr;
  } cases[] = {
      {"200", ""},
      {"204", ""},
      {"302", ""},  // followed to a 204
      {"300", "got redirect, but they are forbidden: redirects are forbidden", &ErrRedirectForbidden},
      {"404", "error response: client error with code 404, body: not here", &ErrClient},
      {"503", "error response: server error with code 503, body busy", &ErrServer},
  };
  for (const Case& c : cases) {
    CorrelationAPI api(Trusting(), server_->URL(c.segment), "1.2-3");
    Error e = api.Send("SERVER_STATS", R"({"x":"<b>"})");
    EXPECT_EQ(e.Message(), c.want) << c.segment;
    if (c.kind) {
      EXPECT_TRUE(e.Is(*c.kind)) << c.segment;
      EXPECT_FALSE(e.IsTimeout()) << c.segment;
    }
  }
  // What the service received: the envelope, its content type, the path.
  auto reqs = server_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/200/api/send-message");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"].count("expect"), 0u);
  EXPECT_EQ(reqs[0]["body"], "{\"rpm_ver\":\"1.2-3\",\"method\":\"SERVER_STATS\",\"payload\":{\"x\":\"<b>\"},\"ver\":\"0.8\"}\n");
}

// An answer is read only up to a limit (the service answers small JSON): one
// that says up front it is larger, one sent in chunks without end and one
// made of header lines without end fail the request as soon as they pass
// it, instead of growing the daemon by what the peer sends. Below the limit
// an answer is read whole.
TEST_F(CorrelationTest, AnAnswerBeyondTheLimitFailsTheRequest) {
  for (const char* seg : {"big", "chunked", "headers"}) {
    CorrelationAPI api(Trusting(), server_->URL(seg), "v");
    Error e = api.Send("M", "1");
    EXPECT_TRUE(e.Is(http::ErrAnswerTooLarge)) << seg << ": " << e.Message();
    EXPECT_NE(e.Message().find("answer too large: more than 65536 bytes"), std::string::npos) << e.Message();
  }
  CorrelationAPI api(Trusting(), server_->URL("60k"), "v");
  Error e = api.Send("M", "1");
  EXPECT_TRUE(e.Is(ErrClient)) << e.Message();
  EXPECT_EQ(e.Message(), "error response: client error with code 404, body: " + std::string(60 * 1024, 'x'));
}

TEST_F(CorrelationTest, RedirectLoopIsATransportError) {
  CorrelationAPI api(Trusting(), server_->URL("loop"), "v");
  size_t before = server_->Requests().size();
  Error e = api.Send("M", "1");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.Is(ErrRedirectForbidden));
  EXPECT_NE(e.Message().find("redirect"), std::string::npos) << e.Message();
  EXPECT_EQ(server_->Requests().size() - before, 11u) << "the first request and ten redirects";
}

TEST_F(CorrelationTest, UntrustedCertificateIsRefused) {
  // The system trust store does not know the test certificate.
  CorrelationAPI api(std::make_shared<http::HttpClient>(), server_->URL("200"), "v");
  size_t before = server_->Requests().size();
  Error e = api.Send("M", "1");
  EXPECT_TRUE(e);
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(CorrelationTest, SequentialSendsReuseOneConnection) {
  auto http = Trusting();
  CorrelationAPI api(http, server_->URL("204"), "v");
  size_t before = server_->Connections();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(api.Send("M", "1"));
  EXPECT_EQ(http->Connections(), 1u);
  EXPECT_EQ(server_->Connections() - before, 1u);
}

TEST_F(CorrelationTest, ConcurrentSendsShareTheClient) {
  auto http = Trusting();
  CorrelationAPI api(http, server_->URL("204"), "v");
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) failures += api.Send("M", "1") ? 1 : 0;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(http->Connections(), 4u) << "at most one connection per concurrent sender";
}

TEST_F(CorrelationTest, BreakerStopsRequestsToAFailingService) {
  FakeClock clock;
  CorrelationAPI api(Trusting(), server_->URL("fail3"), "v", clock);
  auto count = [&] {
    size_t n = 0;
    for (auto& r : server_->Requests()) n += r["path"] == "/fail3/api/send-message";
    return n;
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(api.Send("M", "1").Is(ErrServer));
  EXPECT_EQ(api.Send("M", "1").Message(), "circuit breaker is open");
  EXPECT_EQ(count(), 3u) << "an open breaker sends nothing";
  clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(api.Send("M", "1"));  // the trial reaches the service, which now answers 200
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(api.Breaker().CurrentState(), CircuitBreaker::State::kClosed);
}

TEST(CorrelationTimeout, AServerThatNeverAnswersTimesOut) {
  // Accepts connections in the kernel's backlog and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  EXPECT_EQ(http::HttpOptions{}.timeout, std::chrono::seconds(30));
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  CorrelationAPI api(std::make_shared<http::HttpClient>(http::HttpOptions{.timeout = std::chrono::milliseconds(300), .ca_file = ""}), url, "v");
  auto t0 = std::chrono::steady_clock::now();
  Error e = api.Send("M", "1");
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.IsTimeout()) << e.Message();
  EXPECT_EQ(e.Message().rfind("Post \"" + url + "/api/send-message\": ", 0), 0u) << e.Message();
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A listener on loopback that completes connections in the kernel and
// never answers; Accept takes the next one (waiting up to 10 s), TryAccept
// one already there.
class HangingPeer {
 public:
  HangingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::setenv("NO_PROXY", "127.0.0.1", 1);
  }
  ~HangingPeer() {
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }
  bool Accept(int wait_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1 && keep(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool TryAccept() { return Accept(0); }

 private:
  bool keep(int c) {
    if (c < 0) return false;
    held_.push_back(c);
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string url_;
  std::vector<int> held_;
};

// A stop cuts a send in progress short, with an error that is no time-out
// (nothing retries it), and a send after the stop's deadline is not begun;
// the final attempt is made even through a breaker those failures opened,
// and ends by its own deadline.
TEST(CorrelationStop, SendsEndWhenTheStopBeginsAndTheFinalAttemptIsMade) {
  HangingPeer peer;
  ASSERT_TRUE(peer.ok());
  FakeClock clock;
  CorrelationAPI api(std::make_shared<http::HttpClient>(http::HttpOptions{.timeout = std::chrono::seconds(30)}),
                     peer.url(), "v", clock);
  Error first;
  std::thread sending([&] { first = api.Send("M", "1"); });
  if (!peer.Accept()) {
    sending.join();
    FAIL() << "the send did not connect: " << first.Message();
  }
  api.Stopping(std::chrono::steady_clock::now());
  sending.join();
  EXPECT_TRUE(first.Is(http::ErrCutShort)) << first.Message();
  EXPECT_FALSE(first.IsTimeout());

  Error late = api.Send("M", "1");
  EXPECT_TRUE(late.Is(http::ErrNoTimeLeft)) << late.Message();
  EXPECT_FALSE(peer.TryAccept()) << "a send past the deadline connected";
  (void)api.Send("M", "1");
  EXPECT_EQ(api.Send("M", "1").Message(), "circuit breaker is open");

  api.FinalAttempt(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  Error last = api.Send("M", "1");
  EXPECT_TRUE(last.IsTimeout()) << last.Message();
  EXPECT_TRUE(peer.TryAccept()) << "the final attempt did not reach the service";
}

}  // namespace
}  // namespace evr::api
