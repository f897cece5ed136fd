/*
 * Turns the FGW_* environment variables into a checked EnvConfig in two passes: Parse fills the
 * struct from text, then Check looks at ranges and at how fields relate. Numbers and booleans go
 * through a parser for their type, defaults included, so a default is written as the text a user
 * would set. Both passes stop at the first failure, so the order of their lines decides which
 * error is seen when several variables are wrong. A syntax error late in Parse therefore wins over
 * a range error in an early field.
 */
#include "fgw/config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "fgw/fqueue.h"

namespace evr::fgw {

namespace {

struct Lookup {
  std::string value;
  bool set = false;
};

// Only an unset variable takes the default. One set to nothing comes back as an empty string,
// which the number and boolean parsers refuse instead of falling back.
Lookup Env(const char* key, const char* def) {
  const char* v = std::getenv(key);
  if (v) return {v, true};
  return {def, false};
}

Error ParseError(const char* key, std::string_view value, std::string_view type, std::string_view why) {
  return Error::New(fmt::format("failed to parse {}: converting '{}' to type {}: {}", key, value, type, why));
}

// Integers with an optional sign, in decimal or with a 0x, 0o, 0b or 0 base prefix.
Error ParseInt(const char* key, const char* def, int64_t& out) {
  Lookup l = Env(key, def);
  const std::string& s = l.value;
  // strtoll would skip leading spaces, so " 5" has to be refused here. The empty test comes first
  // because digits[0] is read below.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return ParseError(key, s, "int", "invalid syntax");
  std::string digits = s;
  size_t sign = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
  int base = 10;
  // A lone "0" has no character after it and stays decimal. "010" becomes base 8 and yields 8,
  // while "08" fails later because strtoll stops at the 8.
  if (digits.size() > sign + 1 && digits[sign] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[sign + 1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      // Cuts the prefix but keeps the sign: "-0x10" becomes "-10" in base 16, which is -16.
      digits.erase(sign, 2);
    } else {
      base = 8;
    }
  }
  // Cutting the prefix can leave nothing ("0x") or expose a sign or a space ("0x-5"), which
  // strtoll would take on its own.
  if (digits.size() <= sign || std::isspace(static_cast<unsigned char>(digits[sign])) || digits[sign] == '+' ||
      digits[sign] == '-') {
    return ParseError(key, s, "int", "invalid syntax");
  }
  // strtoll sets errno only on failure, so a value left by an earlier call would look like an
  // overflow.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (*end != '\0') return ParseError(key, s, "int", "invalid syntax");
  if (errno == ERANGE) return ParseError(key, s, "int", "value out of range");
  out = v;
  return {};
}

Error ParseBool(const char* key, const char* def, bool& out) {
  Lookup l = Env(key, def);
  const std::string& s = l.value;
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
  } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
  } else {
    return ParseError(key, s, "bool", "invalid syntax");
  }
  return {};
}

Error ParseFloat(const char* key, const char* def, double& out) {
  Lookup l = Env(key, def);
  const std::string& s = l.value;
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return ParseError(key, s, "float", "invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return ParseError(key, s, "float", "invalid syntax");
  // strtod can report ERANGE for underflow too. "1e400" gives infinity and is refused; "1e-400"
  // gives a value next to zero and is kept.
  if (errno == ERANGE && (v > 1 || v < -1)) return ParseError(key, s, "float", "value out of range");
  out = v;
  return {};
}

Error Parse(EnvConfig& c) {
  c.FsBaseDir = Env("FGW_FS_BASE_DIR", "/var/castellan/gw.dir").value;
  if (Error e = ParseInt("FGW_FS_RETENTION_TIME_SEC", "3600", c.FsRetentionTimeSec)) return e;
  if (Error e = ParseInt("FGW_FS_RETENTION_SIZE", "100", c.FsRetentionSize)) return e;
  if (Error e = ParseInt("FGW_FS_MAX_CONCURRENT_QUEUES", "100", c.FsMaxConcurrentQueues)) return e;
  if (Error e = ParseInt("FGW_FS_READ_DELAY_MS", "5000", c.FsReadDelayMs)) return e;
  if (Error e = ParseInt("FGW_FS_MAX_EOF_READ_DELAY_MS", "300000", c.FsMaxEOFReadDelayMs)) return e;
  if (Error e = ParseInt("FGW_FS_LOG_FILES_POLL_PERIOD_MS", "600000", c.FsLogFilesPollPeriodMs)) return e;
  if (Error e = ParseInt("FGW_FS_FAST_RETRY_DELAY_MS", "200", c.FsFastRetryDelayMs)) return e;
  if (Error e = ParseInt("FGW_FS_FAST_RETRY_LIMIT", "5", c.FsFastRetryLimit)) return e;
  if (Error e = ParseInt("FGW_FS_BACKOFF_START_MS", "500", c.FsBackoffStartMs)) return e;
  if (Error e = ParseInt("FGW_FS_BACKOFF_MAX_MS", "30000", c.FsBackoffMaxMs)) return e;
  if (Error e = ParseBool("FGW_FS_ENABLE_WRITE_REQUEUE", "true", c.FsEnableWriteRequeue)) return e;
  c.SentryDsn = Env("FGW_SENTRY_DSN", kDefaultSentryDsn).value;
  if (Error e = ParseBool("FGW_SENTRY_TRACING_ENABLED", "true", c.SentryTracingEnabled)) return e;
  if (Error e = ParseFloat("FGW_SENTRY_TRACES_SAMPLE_RATE", "0.01", c.SentryTracesSampleRate)) return e;
  return {};
}

Error Positive(const char* key, int64_t v) {
  if (v < 1) return Error::New(fmt::format("failed to parse {}: it must be > 0", key));
  return {};
}

Error NotBelow(const char* key, int64_t v, const char* other, int64_t min) {
  if (v < min) return Error::New(fmt::format("failed to parse {}: it must be >= {}", key, other));
  return {};
}

Error Check(const EnvConfig& c) {
  if (c.FsBaseDir.empty() || c.FsBaseDir.front() != '/') {
    return Error::New("failed to parse FGW_FS_BASE_DIR: it must be an absolute path");
  }
  // The message excludes 1, so the bound does too.
  if (c.FsMaxConcurrentQueues <= 1) return Error::New("failed to parse FGW_FS_MAX_CONCURRENT_QUEUES: it must be > 1");
  if (Error e = Positive("FGW_FS_READ_DELAY_MS", c.FsReadDelayMs)) return e;
  // The read delay is known to be positive by now, so this bound makes the maximum positive as
  // well: with 5000 as the delay, 5000 passes and 4999 fails.
  if (Error e = NotBelow("FGW_FS_MAX_EOF_READ_DELAY_MS", c.FsMaxEOFReadDelayMs, "FGW_FS_READ_DELAY_MS",
                         c.FsReadDelayMs)) {
    return e;
  }
  if (Error e = Positive("FGW_FS_LOG_FILES_POLL_PERIOD_MS", c.FsLogFilesPollPeriodMs)) return e;
  if (Error e = Positive("FGW_FS_FAST_RETRY_DELAY_MS", c.FsFastRetryDelayMs)) return e;
  if (c.FsFastRetryLimit < 0) return Error::New("failed to parse FGW_FS_FAST_RETRY_LIMIT: it must be >= 0");
  if (Error e = Positive("FGW_FS_BACKOFF_START_MS", c.FsBackoffStartMs)) return e;
  if (Error e = NotBelow("FGW_FS_BACKOFF_MAX_MS", c.FsBackoffMaxMs, "FGW_FS_BACKOFF_START_MS", c.FsBackoffStartMs)) {
    return e;
  }
  if (c.FsRetentionSize > static_cast<int64_t>(kMaxQueueCount)) return errInvalidMaxCount;
  // A negative size can't size the write queue.
  if (c.FsRetentionSize < 0) return Error::New("failed to parse FGW_FS_RETENTION_SIZE: it must be >= 0");
  // Below zero the time would make files that are outdated when created (and
  // far enough below, overflow the conversion to nanoseconds).
  if (c.FsRetentionTimeSec > 3600 || c.FsRetentionTimeSec < 0) return errInvalidTTL;
  // Written as a negated range because strtod accepts "nan": both comparisons with NaN are false,
  // so it lands here, whereas testing for < 0 or > 1 would let it through.
  if (!(c.SentryTracesSampleRate >= 0 && c.SentryTracesSampleRate <= 1)) {
    return Error::New("failed to parse FGW_SENTRY_TRACES_SAMPLE_RATE: it must be in [0,1]");
  }
  return {};
}

}  // namespace

Result<EnvConfig> LoadEnvConfig() {
  EnvConfig c;
  if (Error e = Parse(c)) return e;
  if (Error e = Check(c)) return e;
  return c;
}

}  // namespace evr::fgw
