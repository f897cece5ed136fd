// Outside input of logging and error reporting: the suite configuration
// (YAML), the tags file (JSON), a DSN from the command line or environment,
// rate-limit headers from the reporting service, and fault stack texts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "agent/agent.h"
#include "reporter/sentry_sink.h"
#include "reporter/reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)evr::agent::DecodeConfig(text, "fuzz");
  std::map<std::string, std::string> tags;
  (void)evr::reporter::ParseSentryTags(text, &tags);
  evr::reporter::DSN dsn;
  if (!evr::reporter::DSN::Parse(text, &dsn)) {
    (void)dsn.EnvelopeURL();
    (void)dsn.AuthHeader();
  }
  std::map<std::string, evr::SysTime> limits;
  evr::reporter::ApplyRateLimitHeaders(429, text, text, evr::SysTime{}, &limits);
  (void)evr::reporter::ParseStackText(text);
  return 0;
}
