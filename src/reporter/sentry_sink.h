// The error-reporting sink of the message logger: error entries become
// reports, info entries and above become breadcrumbs, both thinned per level
// and message. Attached once by start-up code (AddSentryHandler), which
// passes the tags file and the sampling; afterwards safe for concurrent use
// from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "logger/logger.h"
#include "reporter/reporter.h"

namespace evr::reporter {

// Settings of the sink. A value of 0 or below means the default: 10
// minutes, 100, 100.
struct SinkOptions {
  std::string tags_file;                // tags of every report
  Duration sampling_period{0};          // tick of the report sampler
  int sampling_first = 0;               // reports per message and tick before thinning
  int sampling_thereafter = 0;          // after that, every how many-th is sent
};

// Attaches the sink for client to logger::S: S then writes to its outputs
// and the sink; L and the program-wide logger stay as they were. The sink
// keeps this client even when another becomes current, and its own
// breadcrumbs (at most the client's maximum). Tags: the tags file's members
// and "component" = "system". Returns an error (and replaces nothing) when
// client is null.
Error AddSentryHandler(std::shared_ptr<Client> client, const SinkOptions& opts, Clock& clock = SystemClock());

// The tags of the tags file at path. Never fails: a missing file (the file
// is optional) logs "no sentry tags file" at debug level, an unreadable one
// "Failed to read sentry tags file", a file that is not a JSON object
// "Failed to parse sentry tags JSON" (both at error level with the fields
// path and error), and gives an empty map. Members "name", "version",
// "firewall" and "strategy" are skipped; strings stay as they are, numbers in
// the shortest general form (5, 1.5, 1e+06, 1.234567e+06, 1e-05), booleans as
// true/false, null as "", arrays and objects as their compact JSON text.
std::map<std::string, std::string> LoadSentryTags(const std::string& path);
// The parsing step of LoadSentryTags: fails (and fills nothing) when text is
// not a JSON object.
Error ParseSentryTags(std::string_view text, std::map<std::string, std::string>* tags);
// The sink itself (without sampling), for tests and custom set-ups.
std::shared_ptr<logger::Core> NewSentryCore(std::shared_ptr<Client> client, std::map<std::string, std::string> tags);

}  // namespace evr::reporter
