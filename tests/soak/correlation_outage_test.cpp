// An hour of simulated time against a correlation service that is down,
// answers 503, or accepts connections and never answers. The daemon's own
// pieces do the work: the incident submitter (runEvery + submitIncidents) and
// the host-stats submitter share one direct client with its real circuit
// breaker, all on a fake clock; the peers are real loopback servers in a
// private network namespace, so every TCP connection attempt can be counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/correlation.h"
#include "eventrelay/runners.h"
#include "proc/server.h"
#include "soak_util.h"
#include "stats/collector.h"
#include "utils/log_capture_test.h"

namespace evr::soak {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 8443;  // the namespace is private: nothing else listens here
constexpr int kMinutes = 60;

// A network namespace of the calling thread's own with loopback up; threads
// started later share it. The thread returns to its old namespace at the end.
class PrivateNet {
 public:
  bool Enter(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for a private network namespace";
      return false;
    }
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why = fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
      return false;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    if (!up) why = "cannot bring loopback up";
    return up;
  }
  ~PrivateNet() {
    if (old_ >= 0) {
      (void)::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }

 private:
  int old_ = -1;
};

// TCP connections this namespace has opened (ActiveOpens of /proc/net/snmp):
// one per connect() that sent a SYN, refused or not.
uint64_t ActiveOpens() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "ActiveOpens") return std::stoull(value);
  }
  ADD_FAILURE() << "no Tcp ActiveOpens in /proc/net/snmp";
  return 0;
}

// A self-signed certificate for 127.0.0.1, made by openssl for the run.
struct TestCert {
  std::string dir, cert, key;
  bool Make(std::string& why) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "soakcertXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      why = "mkdtemp";
      return false;
    }
    dir = tmpl;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why = "openssl could not make a test certificate";
      return false;
    }
    return true;
  }
  ~TestCert() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The correlation service on 127.0.0.1:kPort in one of its states: absent,
// answering HTTPS with a chosen status, or accepting TCP connections and
// never answering (holding them until Stop).
class Peer {
 public:
  explicit Peer(const TestCert& cert) : cert_(cert) {}
  ~Peer() { Stop(); }

  // Serves HTTPS, answering every request with status.
  void Answer(int status) {
    status_ = status;
    if (https_) return;
    StopHolding();
    https_ = std::make_unique<httplib::SSLServer>(cert_.cert.c_str(), cert_.key.c_str());
    ASSERT_TRUE(https_->is_valid()) << "the HTTPS peer rejected its certificate";
    https_->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      const int s = status_.load();
      (s == 200 ? ok_ : failed_)++;
      res.status = s;
      res.set_content(s == 200 ? "" : "busy", "text/plain");
    });
    ASSERT_TRUE(https_->bind_to_port("127.0.0.1", kPort)) << "bind 127.0.0.1:" << kPort;
    listener_ = std::thread([this] { https_->listen_after_bind(); });
    // One request through the server before anything is measured: its
    // worker threads exist once it has answered.
    httplib::SSLClient warm("127.0.0.1", kPort);
    warm.enable_server_certificate_verification(false);
    for (int i = 0; i < 500 && !warm.Post("/warm-up", "", "text/plain"); ++i) std::this_thread::sleep_for(2ms);
    warm.stop();
    failed_ = 0;
    ok_ = 0;
  }

  // Accepts connections and never reads or answers.
  void Hold() {
    hold_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hold_fd_, 0);
    int one = 1;
    ::setsockopt(hold_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hold_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(hold_fd_, 64), 0);
    ASSERT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    holder_ = std::thread([this] {
      std::vector<int> held;
      for (;;) {
        pollfd p[2] = {{hold_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (p[0].revents & POLLIN) {
          int c = ::accept4(hold_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            held.push_back(c);
            ++held_;
          }
        }
      }
      for (int c : held) ::close(c);
    });
  }

  void Stop() {
    StopHolding();
    if (https_) {
      https_->stop();
      listener_.join();
      https_.reset();
    }
  }

  uint64_t Failed() const { return failed_; }  // requests answered with a failure status
  uint64_t Ok() const { return ok_; }          // requests answered 200
  uint64_t Held() const { return held_; }      // connections accepted and never answered

 private:
  void StopHolding() {
    if (hold_fd_ < 0) return;
    (void)!::write(wake_[1], "x", 1);
    holder_.join();
    for (int fd : {hold_fd_, wake_[0], wake_[1]}) ::close(fd);
    hold_fd_ = -1;
  }

  const TestCert& cert_;
  std::atomic<int> status_{200};
  std::atomic<uint64_t> failed_{0}, ok_{0}, held_{0};
  std::unique_ptr<httplib::SSLServer> https_;
  std::thread listener_;
  int hold_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread holder_;
};

// Passes every send on to the client and notes when it was made and how it ended.
class Tally : public api::Sender {
 public:
  struct Call {
    SysTime at;
    std::string method;
    Error err;
  };
  Tally(api::Sender& next, Clock& clock) : next_(next), clock_(clock) {}
  Error Send(const api::Method& method, std::string_view payload) override {
    Error err = next_.Send(method, payload);
    std::lock_guard lk(mu_);
    calls_.push_back({clock_.Now(), method, err});
    return err;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  api::Sender& next_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Whether the breaker turned the call away without touching the network.
bool Refused(const Error& e) { return e.Is(api::ErrOpenState) || e.Is(api::ErrTooManyRequests); }

enum class Outage { kDown, kServerError, kSlow };

struct OutageCase {
  Outage outage;
  const char* name;
};

class CorrelationOutage : public ::testing::TestWithParam<OutageCase> {};

TEST_P(CorrelationOutage, BreakerBoundsAttemptsForAnHourAndDeliveryResumes) {
  const Outage outage = GetParam().outage;
  std::string why;
  PrivateNet net;
  if (!net.Enter(why)) GTEST_SKIP() << why;
  TestCert cert;
  if (!cert.Make(why)) GTEST_SKIP() << why;
  ::setenv("NO_PROXY", "127.0.0.1", 1);  // loopback never goes through a proxy

  Peer peer(cert);
  if (outage == Outage::kServerError) {
    ASSERT_NO_FATAL_FAILURE(peer.Answer(503));
  } else if (outage == Outage::kSlow) {
    ASSERT_NO_FATAL_FAILURE(peer.Hold());
  }

  evr::testing::LogCapture logs;
  FakeClock clock;
  // A hanging service costs a real timeout per attempt, so that mode gets a
  // short one to keep the hour quick; the others keep a generous limit.
  const Duration timeout = outage == Outage::kSlow ? Duration(300ms) : Duration(5s);
  api::CorrelationAPI api(std::make_shared<http::HttpClient>(http::HttpOptions{.timeout = timeout, .ca_file = cert.cert}),
                          fmt::format("https://127.0.0.1:{}", kPort), "3.6.9-3", clock);
  Tally tally(api, clock);

  auto coll = stats::NewStatsCollector({{"ssh-scan", {11, 3, "SSH scan"}}});
  coll->Start();
  nflog::PacketSink& rule = *coll->Packets["ssh-scan"];
  uint32_t next_ip = 0;
  size_t feeds = 0;
  // Two new attackers before each submission, so every run has incidents to send.
  auto feed = [&] {
    ++feeds;
    for (int i = 0; i < 2; ++i) {
      nflog::Packet p;
      p.Source = IPAddr::Parse(fmt::format("198.18.{}.{}", next_ip / 250, next_ip % 250 + 1));
      ++next_ip;
      p.Protocol = 6;
      p.DestPort = 22;
      p.Flags.v = 2;
      rule.Begin();
      rule.Count(p);
      rule.End();
    }
    while (coll->Stats["ssh-scan"]->Len() < 2) std::this_thread::sleep_for(100us);
  };

  // The daemon's incident submitter on the fake clock.
  Signal stop;
  std::atomic<int> runs{0};
  std::thread runner([&] {
    eventrelay::runEvery(
        [&] {
          stats::submitIncidents(*coll, tally, clock);
          ++runs;
        },
        1min, stop, clock);
  });
  // Waits until the runner sleeps again and returns how long it asked to.
  size_t handled = 0;
  auto next_sleep = [&] {
    for (;;) {
      auto history = clock.SleepHistory();
      if (history.size() > handled && clock.Sleepers() == 1) return history[handled++];
      std::this_thread::sleep_for(100us);
    }
  };

  const uint64_t opens_before = ActiveOpens();
  size_t threads_start = 0, threads_10 = 0, threads_60 = 0;
  long rss_10 = 0, rss_60 = 0;
  // The hour: a submission every minute (its timeout retry 5 s later), and
  // halfway between two submissions the host-stats submitter sharing the
  // same client, as the daemon's other submitters do.
  for (;;) {
    const Duration d = next_sleep();
    if (d == Duration(stats::kSendRetryWait)) {
      clock.Advance(d);
      continue;
    }
    ASSERT_EQ(d, Duration(1min));
    if (runs == 0) threads_start = ThreadCount();
    if (runs == 10) threads_10 = ThreadCount(), rss_10 = RssKiB();
    if (runs == kMinutes) {
      threads_60 = ThreadCount(), rss_60 = RssKiB();
      break;
    }
    ASSERT_NO_FATAL_FAILURE(feed());
    clock.Advance(30s);
    proc::submitStats(tally, "/", clock);
    clock.Advance(30s);
  }
  const std::vector<Tally::Call> hour = tally.Calls();

  // Every call failed; the breaker's refusals never reached the network and
  // say so, every other call was one attempt failing the way the outage fails.
  std::vector<SysTime> attempts;
  size_t refused = 0, log_refusals = 0;
  for (const auto& c : hour) {
    ASSERT_TRUE(c.err) << "a send succeeded during the outage";
    if (Refused(c.err)) {
      ++refused;
      EXPECT_EQ(c.err.Message(), "circuit breaker is open") << "one caller at a time never meets the half-open limit";
      continue;
    }
    attempts.push_back(c.at);
    switch (outage) {
      case Outage::kDown:
        EXPECT_NE(c.err.Message().find("Failed to connect to 127.0.0.1 port 8443"), std::string::npos)
            << c.err.Message();
        break;
      case Outage::kServerError:
        EXPECT_TRUE(c.err.Is(api::ErrServer)) << c.err.Message();
        break;
      case Outage::kSlow:
        EXPECT_TRUE(c.err.IsTimeout()) << c.err.Message();
        break;
    }
  }
  for (const auto& l : logs.Lines()) {
    log_refusals += l.level == logger::Level::Error && (l.message == "error sending incident list: circuit breaker is open" ||
                                                        l.message == "error sending server stats: circuit breaker is open");
  }
  EXPECT_EQ(log_refusals, refused) << "each refusal is logged by its submitter";

  // What the peer saw matches the attempts the client made.
  const uint64_t opens = ActiveOpens() - opens_before;
  uint64_t seen = 0;
  switch (outage) {
    case Outage::kDown:
      seen = opens;
      break;
    case Outage::kServerError:
      seen = peer.Failed();
      break;
    case Outage::kSlow:
      for (int i = 0; i < 2000 && peer.Held() < attempts.size(); ++i) std::this_thread::sleep_for(1ms);
      seen = peer.Held();
      EXPECT_EQ(opens, attempts.size()) << "a timed-out connection is never reused";
      break;
  }
  EXPECT_EQ(seen, attempts.size());

  // The breaker's rule: three consecutive failures open it; from then on one
  // trial per 60 s window. The callers here are never more than 30 s apart,
  // so a trial follows each window's end within 30 s.
  ASSERT_GE(attempts.size(), 4u);
  size_t before_trip = 0;
  for (const auto& c : hour) {
    if (Refused(c.err)) break;
    ++before_trip;
  }
  EXPECT_EQ(before_trip, 3u) << "nothing is refused before the third failure, everything right after it";
  for (size_t i = 3; i < attempts.size(); ++i) {
    const auto gap = attempts[i] - attempts[i - 1];
    EXPECT_GE(gap, 60s) << "attempt " << i;
    EXPECT_LE(gap, 90s) << "attempt " << i << ": the breaker stayed shut past its window";
  }
  const SysTime end = hour.back().at;
  const auto windows = (end - attempts[2] + 59s) / 60s;
  EXPECT_LE(attempts.size(), 3u + static_cast<size_t>(windows));
  EXPECT_LT(attempts.size() * 3, hour.size() * 2) << "without the breaker every call would reach the network";

  // No thread pile-up, no memory growth.
  EXPECT_EQ(threads_60, threads_start);
  EXPECT_EQ(threads_10, threads_start);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps freed blocks resident by design
  EXPECT_LE(rss_60 - rss_10, 2048) << "KiB of resident memory gained between minute 10 and minute 60";
#endif

  // The service recovers: the first submission once the last window has
  // run out is sent; submissions before that are still refused.
  if (outage == Outage::kSlow) peer.Stop();
  peer.Answer(200);
  const SysTime window_end = attempts.back() + std::chrono::seconds(60);
  size_t seen_calls = hour.size();
  bool delivered = false;
  Duration d = 1min;  // the runner sleeps towards its next submission
  for (int extra = 0; extra < 3 && !delivered;) {
    if (d == Duration(1min)) {
      ASSERT_NO_FATAL_FAILURE(feed());
      ++extra;
    }
    clock.Advance(d);
    d = next_sleep();  // it ran and sleeps again
    auto calls = tally.Calls();
    for (; seen_calls < calls.size(); ++seen_calls) {
      const auto& c = calls[seen_calls];
      if (c.at < window_end) {
        EXPECT_EQ(c.err.Message(), "circuit breaker is open");
      } else {
        EXPECT_FALSE(c.err) << "the first submission after the window: " << c.err.Message();
        delivered = !c.err;
      }
    }
  }
  EXPECT_TRUE(delivered);
  // Every incident list of the outage waited for the service and goes now,
  // oldest first, each once.
  EXPECT_EQ(peer.Ok(), feeds);
  size_t sent_lines = 0;
  for (const auto& l : logs.Lines()) sent_lines += l.level == logger::Level::Info && l.message == "2 incidents sent";
  EXPECT_EQ(sent_lines, feeds);
  EXPECT_EQ(api.Breaker().CurrentState(), api::CircuitBreaker::State::kClosed);
  EXPECT_TRUE(logs.Has(logger::Level::Info, "2 incidents sent")) << logs.Dump();

  stop.Raise();
  runner.join();
  coll->Close();
  peer.Stop();

  std::printf("[ soak ] %-11s calls %3zu (unprotected: all reach the network), attempts %3zu, refused %3zu; "
              "threads start/min10/min60 %zu/%zu/%zu; VmRSS min10 %ld KiB, min60 %ld KiB (%+ld)\n",
              GetParam().name, hour.size(), attempts.size(), refused, threads_start, threads_10, threads_60, rss_10,
              rss_60, rss_60 - rss_10);
}

INSTANTIATE_TEST_SUITE_P(Modes, CorrelationOutage,
                         ::testing::Values(OutageCase{Outage::kDown, "Down"},
                                           OutageCase{Outage::kServerError, "ServerError"},
                                           OutageCase{Outage::kSlow, "Slow"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace evr::soak
