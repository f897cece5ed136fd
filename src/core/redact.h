// Masking of the user information (user, password, token) of URLs before they
// are logged, reported or shown: "nats://TOKEN@host:4222" is shown as
// "nats://xxxxx@host:4222", "https://user:pw@host/x" as "https://xxxxx@host/x".
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace evr {

inline constexpr char kMasked[] = "xxxxx";

// One URL with its user information, whatever its form, replaced by kMasked.
// Text without "://" is returned as it is.
std::string MaskURL(std::string_view url);

// Every URL inside a longer text (an error message, a log line) masked: the
// user information of each "scheme://userinfo@host" is replaced.
std::string MaskURLs(std::string_view text);

}  // namespace evr
