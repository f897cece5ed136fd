// The error-reporting sink of the message logger: error entries become
// reports, info entries and above become breadcrumbs, both thinned per level
// and message. Attached once at start-up (AddSentryHandler), then safe for
// concurrent use from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "logger/logger.h"
#include "reporter/reporter.h"

namespace evr::logger {

// Tag texts read from the tags file, plus the stored report-sampling values.
struct ReportSampling {
  Duration period = std::chrono::minutes(10);
  int first = 100;
  int thereafter = 100;
};
// The report-sampling values stored by Configure (defaults where not given).
ReportSampling StoredReportSampling();
// The tags file path stored by Configure.
std::string StoredTagsFile();

// Attaches the sink for client to S: S then writes to its outputs and the
// sink; L and the program-wide logger stay as they were. The sink keeps this
// client even when another becomes current, and its own breadcrumbs (at most
// the client's maximum). Tags: the stored tags file's members and
// "component" = "system". Returns an error (and replaces nothing) when client
// is null.
Error AddSentryHandler(std::shared_ptr<reporter::Client> client, Clock& clock = SystemClock());

// The tags of the tags file at path. Never fails: an unreadable file logs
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
// The number form used for tag values.
std::string TagNumberText(double v);

// The sink itself (without sampling), for tests and custom set-ups.
std::shared_ptr<Core> NewSentryCore(std::shared_ptr<reporter::Client> client,
                                    std::map<std::string, std::string> tags);

}  // namespace evr::logger
