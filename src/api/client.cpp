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

Error fgwWriter::Send(const Method& method, std::string_view payload_json) {
  return fgw::SendJSON(*writer_, kGatewayDest, method, payload_json);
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
