#include "api/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "api/packages/packages.h"
#include "core/fault.h"
#include "core/paths.h"
#include "logger/logger.h"

namespace evr::api {

namespace {
std::string recordOf(std::string_view payload_json) {
  return std::string(payload_json.empty() ? std::string_view("null") : payload_json);
}
}  // namespace

// Success only once the record is in a queue file. A record whose append
// fails is held by the writer and written later; the send reports the
// failure all the same.
Error fgwWriter::Send(const Method& method, std::string_view payload_json) {
  return writer_->WriteWait(kGatewayDest, method, recordOf(payload_json), fgw::WriteOptions{});
}

// The caller keeps the payload until this succeeds: the writer holds
// nothing back, and an append that an earlier attempt (of this process or
// one before it) began is looked at first.
Error fgwWriter::Send(const Method& method, std::string_view payload_json, const Delivery& delivery) {
  std::string data = recordOf(payload_json);
  if (!delivery.appended_path.empty()) {
    auto whole = fgw::RecordWrittenAt(delivery.appended_path, delivery.appended_offset, data);
    if (!whole.ok()) {
      logger::S().Warnf("cannot tell whether an earlier append of this payload to {} went through ({}): writing it again",
                        delivery.appended_path, whole.error());
    } else if (*whole) {
      logger::S().Infof("the payload is already whole in {} (an earlier attempt wrote it)", delivery.appended_path);
      return {};
    }
  }
  fgw::WriteOptions opts;
  opts.keep = false;
  opts.on_append = delivery.on_append;
  return writer_->WriteWait(kGatewayDest, method, std::move(data), std::move(opts));
}

Error setEnvDefault(const char* key, const char* value) {
  if (std::getenv(key) != nullptr) return {};
  if (::setenv(key, value, 0) != 0) return Error::Errno(fmt::format("setenv {}", key), errno);
  return {};
}

bool fgwDisabled() {
  std::vector<std::string> reasons;
  const std::string dir = RootPath(kGatewayDir);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    reasons.push_back(Error::Errno(fmt::format("stat {}", dir), errno).Message());
    reasons.emplace_back("gw.dir not found");
  } else if (!S_ISDIR(st.st_mode)) {
    reasons.emplace_back("gw.dir is not a directory");
  }
  const std::string flag = RootPath(kDisableFgwFlag);
  if (::stat(flag.c_str(), &st) == 0) reasons.emplace_back("disable fgw flag is set");
  if (reasons.empty()) return false;
  // One line: a line feed inside a log entry would split it in the log.
  logger::S().Warnf("fgw is disabled due to: {}", fmt::join(reasons, "; "));
  return true;
}

std::string CorrelationBaseURL() {
  const char* v = std::getenv(kCorrelationURLEnv);
  return v && *v ? v : kCorrelationBaseURL;
}

Result<std::unique_ptr<fgwWriter>> newFgwWriter(const std::string& dir, const std::string& /*agent_version*/) {
  const std::pair<const char*, std::string> defaults[] = {
      {"FGW_FS_BASE_DIR", dir},
      {"FGW_FS_RETENTION_SIZE", "500"},
      {"FGW_FS_RETENTION_TIME_SEC", "180"},
  };
  for (auto& [key, value] : defaults) {
    if (Error e = setEnvDefault(key, value.c_str())) logger::S().Errorf("failed to set {}: {}", key, e);
  }
  // Detail messages are formatted only when debug logging is on.
  fgw::LogFunc debug;
  if (logger::S().Enabled(logger::Level::Debug)) debug = [](std::string_view m) { logger::S().Debug(m); };
  fgw::LogFunc error = [](std::string_view m) { logger::S().Error(m); };
  auto w = fgw::NewFsWriter(kGatewayWriterID, std::move(debug), std::move(error), OsFs());
  if (!w.ok()) return w.error();
  return std::make_unique<fgwWriter>(std::move(*w));
}

std::unique_ptr<Client> NewClient() {
  std::string version;
  auto v = packages::Version(kAgentPackage);
  if (v.ok()) {
    version = std::move(*v);
  } else {
    // A host without the suite's firewall package is no fault of ours: the
    // submissions go out with the version "unknown".
    logger::S().Warnf("failed to detect version of {} package: {}", kAgentPackage, v.error());
    version = kUnknownVersion;
  }

  if (fgwDisabled()) {
    logger::S().Info("using direct correlation api");
    http::HttpOptions opts;
    if (const char* ca = std::getenv(kCAFileEnv); ca && *ca) opts.ca_file = ca;
    return NewCorrelationAPI(std::make_shared<http::HttpClient>(opts), CorrelationBaseURL(), version);
  }
  logger::S().Info("using fgw api");
  auto w = newFgwWriter(RootPath(kGatewayDir), version);
  if (!w.ok()) throw Fault(w.error().Message());
  return std::move(*w);
}

}  // namespace evr::api
