/*
 * Checks which part of a URL gets masked and that the surrounding text stays unchanged. The cases
 * cover tokens, user and password pairs, an '@' inside a password or after the path, and several
 * URLs in one line.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

namespace evr {
namespace {

TEST(RedactTest, MasksUserInformationOfEveryForm) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"nats://TOKEN@host:4222", "nats://xxxxx@host:4222"},
      {"nats://alice:PW@host:4222", "nats://xxxxx@host:4222"},
      {"tls://alice:P@ss@[::1]:4222", "tls://xxxxx@[::1]:4222"},  // '@' inside the password
      {"https://user:PW@correlation.example/api/send-message?x=a@b",
       "https://xxxxx@correlation.example/api/send-message?x=a@b"},  // '@' after the path is kept
      {"https://correlation.example/api", "https://correlation.example/api"},
      {"nats://host:4222", "nats://host:4222"},
      {"not a url", "not a url"},
      {"://x@y", "://x@y"},
      {"", ""},
      // Inside running text, several at once, quoted or listed.
      {"Post \"https://u:PW@h:1/api\": Couldn't connect", "Post \"https://xxxxx@h:1/api\": Couldn't connect"},
      {"servers nats://T1@a:1,nats://T2@b:2 down", "servers nats://xxxxx@a:1,nats://xxxxx@b:2 down"},
      {"mail bob@example.org at nats://h:1", "mail bob@example.org at nats://h:1"},
  };
  // Both functions must agree on every case, running text included, because MaskURL simply
  // forwards to MaskURLs. The mail address stays since no "://" precedes its '@'.
  for (const auto& c : cases) {
    EXPECT_EQ(MaskURLs(c.in), c.want) << c.in;
    EXPECT_EQ(MaskURL(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace evr
