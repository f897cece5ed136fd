/*
 * Checks how an Error carries its text, kind, errno code, identity and typed detail through layers
 * of wrapping, and that a Result holds either a value or an Error. The cases build a cause first,
 * wrap it and then query the outer value, so a pass shows that the query reaches down to the
 * cause. ErrFixed is shared between cases as a failure with an identity of its own.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/result.h"

namespace evr {
namespace {

const Error ErrFixed = Error::Fixed("fixed failure");

TEST(Error, WrapJoinsContextAndCauseAndKeepsIdentity) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));

  Error inner = Error::Wrap("failed to start NFLOG listener", ErrFixed);
  Error outer = Error::Wrap("task", inner);
  EXPECT_EQ(outer.Message(), "task: failed to start NFLOG listener: fixed failure");
  EXPECT_TRUE(outer.Is(ErrFixed));
  EXPECT_FALSE(Error::New("fixed failure").Is(ErrFixed));  // same text, other identity
  EXPECT_EQ(fmt::format("{}", outer), outer.Message());
}

TEST(Error, WithCauseKeepsTextAndKinds) {
  Error timeout = Error::New("deadline", ErrorKind::kTimeout);
  // Unlike Wrap, the given text is the whole message and the cause adds nothing to it, yet the
  // timeout kind still shows through.
  Error e = Error::WithCause("error response: deadline with code 5", timeout);
  EXPECT_EQ(e.Message(), "error response: deadline with code 5");
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_FALSE(ErrFixed.IsTimeout());

  Error nf = Error::Errno("open /x", ENOENT);
  EXPECT_TRUE(Error::Wrap("ctx", nf).IsNotFound());
  EXPECT_EQ(Error::Wrap("ctx", nf).Code(), ENOENT);
  EXPECT_EQ(nf.Message(), "open /x: No such file or directory");
}

TEST(Error, ErrnoKinds) {
  struct Case {
    int errnum;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::kNotFound}, {ETIMEDOUT, ErrorKind::kTimeout}, {EBADF, ErrorKind::kClosed},
      {EAGAIN, ErrorKind::kNone},     {EACCES, ErrorKind::kNone},
  };
  // EAGAIN and EACCES have no kind of their own, but their number must still come through the wrap
  // in Code().
  for (const Case& c : cases) {
    Error e = Error::Wrap("outer", Error::Errno("recv", c.errnum));
    EXPECT_EQ(e.Kind(), c.kind) << c.errnum;
    EXPECT_EQ(e.Code(), c.errnum);
  }
}

struct Detail {
  std::string unit;
};

TEST(Error, DetailIsFoundThroughWrapping) {
  Error e = Error::WithDetail("bad unit", Detail{"MB"});
  Error w = Error::Wrap("read", e);
  ASSERT_NE(w.As<Detail>(), nullptr);
  EXPECT_EQ(w.As<Detail>()->unit, "MB");
  EXPECT_EQ(ErrFixed.As<Detail>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
}

}  // namespace
}  // namespace evr
