/*
 * Runs the Unix dialer against real sockets in a fresh temporary directory per test. Tests that
 * need a peer call Listen before dialling; the others rely on the socket path not existing or on
 * the context failing first. Covered are delivery of the bytes, the kinds of error a dial can
 * return, and the timeouts of dial and write.
 */
#include "scoperun/client/dialer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace evr::scoperun::client {
namespace {

using namespace std::chrono_literals;

class ScoperunUnixDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/evr-dialer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/s.sock";
  }
  // The socket file must go before rmdir, which removes only empty directories. When Listen was
  // never called, unlink just fails and is ignored.
  void TearDown() override {
    if (lfd_ >= 0) close(lfd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // A real listening socket with the given backlog.
  void Listen(int backlog) {
    lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd_, backlog), 0);
  }
  static SysTime In(Duration d) { return SystemClock().Now() + d; }

  std::string dir_, path_;
  int lfd_ = -1;
};

TEST_F(ScoperunUnixDialerTest, WritesReachTheAcceptedPeerAndCloseEndsTheStream) {
  Listen(4);
  UnixDialer d;
  Context ctx(In(2s));
  auto conn = d.DialContext(ctx, "unix", path_);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE((*conn)->SetWriteDeadline(In(2s)));
  // The explicit length 5 keeps the leading zero byte, which would otherwise end the string. The
  // literal is split because a hex escape would swallow the letters "abc" as further digits.
  ASSERT_FALSE((*conn)->Write(std::string("\x00\x03" "abc", 5)));
  ASSERT_FALSE((*conn)->Close());

  // Accepting after the client has closed still works: the connection waits in the backlog with
  // its bytes, and read returns 0 after them.
  int peer = accept(lfd_, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(peer, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(peer);
  EXPECT_EQ(got, std::string("\x00\x03" "abc", 5));
}

TEST_F(ScoperunUnixDialerTest, FailuresAreErrorsAndWaitsEndAtTheDeadline) {
  UnixDialer d;
  {  // nobody listening: an immediate error that is not a timeout
    Context ctx(In(2s));
    auto conn = d.DialContext(ctx, "unix", path_);
    ASSERT_FALSE(conn.ok());
    EXPECT_FALSE(conn.error().IsTimeout());
    EXPECT_NE(conn.error().Message().find(path_), std::string::npos);
  }
  {  // only unix is dialled
    Context ctx(In(2s));
    EXPECT_FALSE(d.DialContext(ctx, "tcp", "127.0.0.1:1").ok());
  }
  // With a listener present, the next two failures can only come from the context.
  Listen(0);
  {  // a deadline already past
    Context ctx(In(-1ms));
    auto conn = d.DialContext(ctx, "unix", path_);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().IsTimeout());
  }
  {  // a cancelled context
    Context ctx(In(2s));
    ctx.Cancel();
    auto conn = d.DialContext(ctx, "unix", path_);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(ErrCanceled));
  }
  // A listener that never accepts: once its backlog is full the next
  // connection waits, and gives up at the deadline.
  std::vector<std::unique_ptr<Conn>> held;
  // Starts as an error because a Result needs a value or an error; each dial replaces it.
  Result<std::unique_ptr<Conn>> last = Error::New("not dialled");
  auto started = std::chrono::steady_clock::now();
  // The number of connections a backlog of 0 admits is left to the kernel, so dial until one
  // fails, eight at most.
  for (int i = 0; i < 8; ++i) {
    Context ctx(In(300ms));
    // Restarted for each attempt, so the wait measured below is that of the failed dial alone.
    started = std::chrono::steady_clock::now();
    last = d.DialContext(ctx, "unix", path_);
    if (!last.ok()) break;
    held.push_back(std::move(*last));
  }
  ASSERT_FALSE(last.ok()) << "backlog never filled";
  EXPECT_TRUE(last.error().IsTimeout()) << last.error().Message();
  auto waited = std::chrono::steady_clock::now() - started;
  // Slightly under the 300 ms given, as the deadline follows the system clock and this measurement
  // the steady one.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(ScoperunUnixDialerTest, WriteAfterItsDeadlineFails) {
  Listen(4);
  UnixDialer d;
  Context ctx(In(2s));
  auto conn = d.DialContext(ctx, "unix", path_);
  ASSERT_TRUE(conn.ok());
  // Setting a past deadline succeeds; the write is what reports it, before sending anything.
  ASSERT_FALSE((*conn)->SetWriteDeadline(In(-1s)));
  Error err = (*conn)->Write("x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsTimeout());
}

}  // namespace
}  // namespace evr::scoperun::client
