/*
 * Builds and queries errors as chains of shared records, where a null record means success.
 * Wrapping links to the cause's record instead of copying it. Lookups of kind, code and identity
 * walk from the outermost record inwards and stop at the first match.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace evr {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Wrapping success still yields an error, with the context alone as its text.
  if (cause.ok()) return New(std::string(context));
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(msg), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // The new record's kind and code stay unset, so Kind and Code fall through to the cause.
  rep->cause = cause.rep_;
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Errno(std::string_view context, int errnum) {
  auto rep = std::make_shared<Rep>();
  char buf[256];
  // This strerror_r may return a static string and leave buf untouched, so only the returned
  // pointer is used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  rep->message = context.empty() ? std::string(text) : std::string(context) + ": " + text;
  rep->code = errnum;
  switch (errnum) {
    case ENOENT: rep->kind = ErrorKind::kNotFound; break;
    case ETIMEDOUT: rep->kind = ErrorKind::kTimeout; break;
    case EBADF: rep->kind = ErrorKind::kClosed; break;
    default: break;
  }
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::Cause() const {
  Error e;
  if (rep_) e.rep_ = rep_->cause;
  return e;
}

ErrorKind Error::Kind() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->kind != ErrorKind::kNone) return r->kind;
  }
  return ErrorKind::kNone;
}

int Error::Code() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->code != 0) return r->code;
  }
  return 0;
}

// Compares record addresses, not text: copies of one error match, two New calls with equal
// messages don't. A success target matches only success.
bool Error::Is(const Error& target) const {
  if (!target.rep_) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace evr
