// The version text is generated from the project version once; the program's
// -version output, the release of error reports and the Debian package's
// version must all say the same.
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/version.h"
#include "reporter/reporter.h"

namespace evr {
namespace {

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A value set in the CPack configuration that packaging/ writes at configure
// time ("set(NAME "value")").
std::string CPackValue(const std::string& config, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(config, m, std::regex("set\\(" + name + " \"([^\"]*)\"\\)"))) return "";
  return m[1].str();
}

TEST(Version, ProgramReporterAndPackageAgree) {
  const std::string from_program = CommandOutput(std::string(EVR_EVENTRELAY_BIN) + " -version");
  ASSERT_FALSE(from_program.empty());
  EXPECT_EQ(from_program, std::string(kBuildVersion) + "\n");

  // The release every error report carries, by default and on the wire.
  reporter::ClientOptions opts;
  EXPECT_EQ(opts.release, kBuildVersion);
  opts.dsn = "http://key@127.0.0.1:9/1";
  std::shared_ptr<reporter::Client> client;
  ASSERT_FALSE(reporter::Client::New(opts, &client));
  reporter::Event ev;
  ev.message = "m";
  const std::string envelope = client->EncodeEvent(ev);
  EXPECT_NE(envelope.find(std::string("\"release\":\"") + kBuildVersion + "\""), std::string::npos) << envelope;

  std::ifstream in(EVR_CPACK_CONFIG);
  ASSERT_TRUE(in) << "no CPack configuration at " << EVR_CPACK_CONFIG;
  std::stringstream config;
  config << in.rdbuf();
  const std::string version = CPackValue(config.str(), "CPACK_PACKAGE_VERSION");
  const std::string revision = CPackValue(config.str(), "CPACK_DEBIAN_PACKAGE_RELEASE");
  ASSERT_FALSE(version.empty());
  ASSERT_FALSE(revision.empty());
  EXPECT_EQ("evr-" + version + "-" + revision, kBuildVersion);
}

}  // namespace
}  // namespace evr
