// Settings of the file-gateway writer, read once from FGW_* environment
// variables. LoadEnvConfig is safe from any thread (it only reads the environment).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace evr::fgw {

// Built-in error-reporting DSN of the gateway (overridden by FGW_SENTRY_DSN;
// blank turns the gateway's error reporting off).
inline constexpr char kDefaultSentryDsn[] = "";

struct EnvConfig {
  std::string FsBaseDir;
  int64_t FsRetentionTimeSec = 0;
  int64_t FsRetentionSize = 0;
  int64_t FsMaxConcurrentQueues = 0;
  int64_t FsReadDelayMs = 0;
  int64_t FsMaxEOFReadDelayMs = 0;
  int64_t FsLogFilesPollPeriodMs = 0;
  int64_t FsFastRetryDelayMs = 0;
  int64_t FsFastRetryLimit = 0;
  int64_t FsBackoffStartMs = 0;
  int64_t FsBackoffMaxMs = 0;
  bool FsEnableWriteRequeue = false;
  std::string SentryDsn;
  bool SentryTracingEnabled = false;
  double SentryTracesSampleRate = 0;
};

// Reads every FGW_* variable (defaults for unset ones; a set but empty value
// is parsed like any other) and checks them in a fixed order, stopping at the
// first failure. On failure the returned error is all there is.
Result<EnvConfig> LoadEnvConfig();

}  // namespace evr::fgw
