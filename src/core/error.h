// Error values: empty on success, otherwise a message and an optional cause.
// Immutable and cheap to copy (one shared pointer); safe to share between threads.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace evr {

// Coarse kinds that callers test for regardless of the message text.
enum class ErrorKind : unsigned char {
  kNone = 0,
  kTimeout,   // a deadline ran out (transport timeouts and the like)
  kNotFound,  // a file or an entry that does not exist (ENOENT)
  kClosed,    // a descriptor that is no longer open (EBADF)
  kRefused,   // the receiver refused this very payload: sending it again gets the same answer
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own text.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kNone);
  // A fixed error: define once (as a global) and compare with Is().
  static Error Fixed(std::string message, ErrorKind kind = ErrorKind::kNone) { return New(std::move(message), kind); }
  // "context: <cause text>"; Is() and Kind() see through to the cause.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose full text is given (the cause's text already placed in it
  // where the format wants it); Is() and Kind() still see the cause.
  static Error WithCause(std::string message, const Error& cause);
  // "<context>: <strerror(errnum)>"; ENOENT gives the not-found kind,
  // ETIMEDOUT the timeout kind and EBADF the closed kind. EAGAIN has no kind:
  // it also means "nothing yet" on a non-blocking descriptor, so code that
  // reads a timed socket makes its own timeout error.
  static Error Errno(std::string_view context, int errnum);
  // An error carrying a typed detail value, readable with As<T>().
  template <class T>
  static Error WithDetail(std::string message, T detail, ErrorKind kind = ErrorKind::kNone) {
    Error e = New(std::move(message), kind);
    const_cast<Rep*>(e.rep_.get())->detail = std::move(detail);
    return e;
  }

  bool ok() const { return rep_ == nullptr; }
  // True when this is an error (like comparing a Go error with nil).
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text; "" on success.
  const std::string& Message() const;
  // The wrapped cause, or success.
  Error Cause() const;
  // The first kind found along the cause chain.
  ErrorKind Kind() const;
  bool IsTimeout() const { return Kind() == ErrorKind::kTimeout; }
  bool IsNotFound() const { return Kind() == ErrorKind::kNotFound; }
  // errno of the first Errno() error along the chain, or 0.
  int Code() const;
  // Whether target (a fixed error) is this error or one of its causes.
  bool Is(const Error& target) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
      if (const T* t = std::any_cast<T>(&r->detail)) return t;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    ErrorKind kind = ErrorKind::kNone;
    int code = 0;
    std::any detail;
  };
  std::shared_ptr<const Rep> rep_;
};

}  // namespace evr


#include <fmt/format.h>

// fmt prints an Error as its text ("" on success), so "{}" serves the
// %s/%v/%w placeholders of messages.
template <>
struct fmt::formatter<evr::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const evr::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
