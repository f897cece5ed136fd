// The dialer seam of the run-time report client: DialerContext connects to a
// local stream socket within the deadline of a Context and hands back a
// connection. The real dialer is safe from any thread; a Conn is used by one
// thread at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace evr::scoperun::client {

// A deadline that can also be cancelled early. Cancel is safe from any thread.
class Context {
 public:
  explicit Context(SysTime deadline) : deadline_(deadline) {}
  SysTime Deadline() const { return deadline_; }
  void Cancel() { cancelled_ = true; }
  bool Cancelled() const { return cancelled_; }

 private:
  SysTime deadline_;
  std::atomic<bool> cancelled_{false};
};

// Returned when the context was cancelled before the dial finished.
extern const Error ErrCanceled;

class Conn {
 public:
  virtual ~Conn() = default;
  // Writes after the deadline fail with a timeout error.
  virtual Error SetWriteDeadline(SysTime deadline) = 0;
  // Writes all of data or fails; a partial write is reported as an error.
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};

class DialerContext {
 public:
  virtual ~DialerContext() = default;
  virtual Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                                    std::string_view address) = 0;
};

// Dials "unix" (Unix-domain stream) addresses; the connection attempt waits at
// most until the context's deadline (a full listen backlog makes it wait).
// Deadlines are read against the system clock.
class UnixDialer : public DialerContext {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                            std::string_view address) override;
};

}  // namespace evr::scoperun::client
