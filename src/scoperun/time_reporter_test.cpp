/*
 * Exercises timeReporter end to end: a fake run advances a fake clock, and the report goes either
 * to a real Unix socket listener or to a connection built to fail. The fixture holds the clock,
 * dialer, message file and socket path that the options point to, so they outlive each call. Each
 * test builds options with Opts, may replace the run or the dialer, then passes them to Call and
 * checks the returned status, the bytes received and the failure lines. A test that expects a
 * connection must create its Listener before Call, since the dial happens inside it.
 */
#include "scoperun/time_reporter.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "scoperun/testing.h"

namespace evr::scoperun {
namespace {

using testing::CaptureFile;
using testing::Listener;
using testing::RecordingLogger;
using namespace std::chrono_literals;

class ScoperunTimeReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/evr-timerep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/time.sock";
  }
  void TearDown() override {
    // rmdir only removes an empty directory, so a leftover socket has to go first.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // A run of `took` on the fake clock that returns `status`.
  TimeReporterOptions Opts(Duration took, int status, std::string slice = "Rampart.slice") {
    TimeReporterOptions o;
    o.clock = &clock_;
    o.run = [this, took, status](sentryLogger&, const std::string& cmd, const std::vector<std::string>& args, int,
                                 int) {
      ran_ = cmd + (args.empty() ? "" : " " + args[0]);
      // Nothing sleeps here: the reporter reads the clock on both sides of this call, so the
      // elapsed time is exactly `took`.
      clock_.Advance(took);
      return status;
    };
    // Counted on the system clock, not on clock_, so advancing the fake clock uses up none of it.
    o.timeout = 500ms;
    o.dialer = &dialer_;
    o.address = path_;
    o.message_fd = messages_.fd();
    o.slice = std::move(slice);
    return o;
  }
  int Call(const TimeReporterOptions& o) {
    RecordingLogger log;
    return timeReporter(o)(log, "cmd", {"arg"}, 1, 2);
  }

  FakeClock clock_;
  client::UnixDialer dialer_;
  CaptureFile messages_;
  std::string dir_, path_, ran_;
};

TEST_F(ScoperunTimeReporterTest, SendsExactlyOneFrameWithTheSliceAndTheRunTime) {
  Listener listener(path_);
  EXPECT_EQ(Call(Opts(1500ms, 7)), 7);
  EXPECT_EQ(ran_, "cmd arg");
  // Returns only after 300 ms without a new connection, so a second report would show up in the
  // count.
  auto conns = listener.Connections();
  ASSERT_EQ(conns.size(), 1u);
  // 2-byte big-endian length, then slice (field 1) and time_ns (field 2).
  const std::string want = std::string("\x00\x15\x0a\x0d", 4) + "Rampart.slice" + "\x10\x80\xde\xa0\xcb\x05";
  // 0x0015 is 21: 2 bytes of tag and length, 13 of slice name, 1 tag and a 5-byte varint holding
  // 1500000000 ns. The explicit 4 keeps the leading zero byte, which would otherwise end the
  // literal.
  EXPECT_EQ(conns[0], want);
  EXPECT_EQ(messages_.Contents(), "");
}

// The run time is measured on the monotonic clock: a step of the wall clock
// during the run (back an hour here) does not make it negative.
TEST_F(ScoperunTimeReporterTest, AWallClockStepDuringTheRunDoesNotChangeItsTime) {
  Listener listener(path_);
  TimeReporterOptions o = Opts(1500ms, 0);
  // Copied before o.run is replaced, and captured by value below, so the new run calls the old one
  // and not itself.
  auto run = o.run;
  o.run = [this, run](sentryLogger& log, const std::string& cmd, const std::vector<std::string>& args, int out,
                      int err) {
    clock_.Set(clock_.Now() - 1h);
    return run(log, cmd, args, out, err);
  };
  EXPECT_EQ(Call(o), 0);
  auto conns = listener.Connections();
  ASSERT_EQ(conns.size(), 1u);
  const std::string want = std::string("\x00\x15\x0a\x0d", 4) + "Rampart.slice" + "\x10\x80\xde\xa0\xcb\x05";
  EXPECT_EQ(conns[0], want) << "1.5 s";
}

TEST_F(ScoperunTimeReporterTest, FailuresPrintOneLineAndKeepTheStatus) {
  {  // nobody listening
    EXPECT_EQ(Call(Opts(1s, 3)), 3);
    EXPECT_EQ(messages_.Contents(), std::string(kDialFailed) + "\n");
  }
  // The file still holds the dial failure line, which would break the exact comparison below.
  messages_.Reset();
  {  // a slice name too long for one frame: nothing is sent
    Listener listener(path_);
    // 70000 bytes exceed 65535, the largest value a 2-byte length can hold.
    EXPECT_EQ(Call(Opts(1s, 0, std::string(70000, 's'))), 0);
    EXPECT_EQ(messages_.Contents(), std::string(kMarshalFailed) + "\n");
    auto conns = listener.Connections();
    // The dial comes before the encoding, so the listener sees one connection that closes without
    // data.
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0], "");
  }
}

// Connections that fail after the dial.
class FailingConn : public client::Conn {
 public:
  FailingConn(bool deadline_fails, bool* closed) : deadline_fails_(deadline_fails), closed_(closed) {}
  Error SetWriteDeadline(SysTime) override { return deadline_fails_ ? Error::New("no deadline") : Error(); }
  Error Write(std::string_view) override { return Error::New("broken pipe"); }
  Error Close() override {
    *closed_ = true;
    return Error();
  }

 private:
  bool deadline_fails_;
  // Points into the dialer, because the connection is already destroyed when the test looks at the
  // flag.
  bool* closed_;
};

class FailingDialer : public client::DialerContext {
 public:
  explicit FailingDialer(bool deadline_fails) : deadline_fails_(deadline_fails) {}
  Result<std::unique_ptr<client::Conn>> DialContext(const client::Context& ctx, std::string_view network,
                                                    std::string_view address) override {
    network_ = network;
    address_ = address;
    deadline_ = ctx.Deadline();
    return std::unique_ptr<client::Conn>(std::make_unique<FailingConn>(deadline_fails_, &closed_));
  }
  std::string network_, address_;
  SysTime deadline_{};
  bool closed_ = false;

 private:
  bool deadline_fails_;
};

TEST_F(ScoperunTimeReporterTest, ConnectionFailuresPrintTheirLineAndCloseTheConnection) {
  // With true the write is never tried, as the deadline error comes first; with false the deadline
  // is accepted and Write fails.
  for (bool deadline_fails : {true, false}) {
    SCOPED_TRACE(deadline_fails);
    messages_.Reset();
    FailingDialer dialer(deadline_fails);
    TimeReporterOptions o = Opts(1s, 5);
    o.dialer = &dialer;
    const SysTime before = SystemClock().Now();
    EXPECT_EQ(Call(o), 5);
    EXPECT_EQ(messages_.Contents(), std::string(deadline_fails ? kDeadlineFailed : kPublishFailed) + "\n");
    EXPECT_TRUE(dialer.closed_);
    EXPECT_EQ(dialer.network_, "unix");
    EXPECT_EQ(dialer.address_, path_);
    // The deadline is taken between the two clock readings, so it must lie between them once the
    // timeout is added.
    EXPECT_GE(dialer.deadline_, before + o.timeout);
    EXPECT_LE(dialer.deadline_, SystemClock().Now() + o.timeout);
  }
}

TEST_F(ScoperunTimeReporterTest, APeerThatNeverReadsDoesNotHoldTheRun) {
  Listener listener(path_, /*read=*/false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(Opts(1s, 0)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The small frame fits in the socket's buffer, so the write succeeds without a reader.
  EXPECT_EQ(messages_.Contents(), "");
}

}  // namespace
}  // namespace evr::scoperun
