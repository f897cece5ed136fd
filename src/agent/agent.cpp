/*
 * Extracts one boolean switch from a YAML document and returns it together with an error, so the
 * caller has a usable value even after a failure. ReadConfig fetches the text and passes it to
 * DecodeConfig, which goes down one level at a time and stops at the first thing that is absent or
 * has the wrong shape. Absence is no error, a wrong shape is; in both cases the switch keeps its
 * default.
 */
#include "agent/agent.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/fs.h"

namespace evr::agent {

namespace {

Error DecodeError(const std::string& path, const std::string& what) {
  return Error::New(fmt::format("failed to decode {}: {}", path, what));
}

}  // namespace

std::pair<bool, Error> ReadConfig(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) {
    // The literal true repeats the default of ErrorReporting::Enable, so the two must change
    // together.
    if (text.error().IsNotFound()) return {true, Error()};
    return {true, text.error()};
  }
  return DecodeConfig(*text, path);
}

std::pair<bool, Error> DecodeConfig(const std::string& text, const std::string& source) {
  Config cfg;
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return {cfg.error_reporting.Enable, DecodeError(source, e.what())};
  }
  if (!doc || doc.IsNull()) return {cfg.error_reporting.Enable, Error()};  // empty document
  if (!doc.IsMap()) return {cfg.error_reporting.Enable, DecodeError(source, "the document is not a mapping")};
  try {
    // A key that is absent gives a node that tests false, and a key without a value gives a null
    // node. Both keep the default.
    YAML::Node er = doc["ERROR_REPORTING"];
    if (!er || er.IsNull()) return {cfg.error_reporting.Enable, Error()};
    if (!er.IsMap()) return {cfg.error_reporting.Enable, DecodeError(source, "ERROR_REPORTING is not a mapping")};
    YAML::Node enable = er["enable"];
    if (!enable || enable.IsNull()) return {cfg.error_reporting.Enable, Error()};
    bool v = false;
    // Decoding goes into a local, so a failed conversion can't disturb the default.
    if (!enable.IsScalar() || !YAML::convert<bool>::decode(enable, v)) {
      // The parser counts lines from zero, hence the added one.
      return {cfg.error_reporting.Enable,
              DecodeError(source, fmt::format("line {}: ERROR_REPORTING.enable is not a boolean", enable.Mark().line + 1))};
    }
    cfg.error_reporting.Enable = v;
  } catch (const YAML::Exception& e) {
    return {cfg.error_reporting.Enable, DecodeError(source, e.what())};
  }
  return {cfg.error_reporting.Enable, Error()};
}

}  // namespace evr::agent
