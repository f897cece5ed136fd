// The client against a real HTTPS receiver on loopback (python's server with
// a certificate made for the run): the peer's certificate is checked.
#include <gtest/gtest.h>

#include "api/https_test_server.h"
#include "reporter/reporter.h"

namespace evr::reporter {
namespace {

TEST(ReporterHTTPS, ChecksTheReceiversCertificate) {
  std::string why;
  auto server = api::testing::HttpsTestServer::Start(why);
  // python3 and openssl come with the project's bootstrap.
  if (!server) GTEST_FAIL() << "the HTTPS test peer did not start: " << why;
  const std::string dsn = "https://pub@127.0.0.1:" + server->URL().substr(server->URL().rfind(':') + 1) + "/200/5";

  std::shared_ptr<Client> untrusted;
  ASSERT_FALSE(Client::New({.dsn = dsn, .synchronous = true}, &untrusted));
  EXPECT_TRUE(untrusted->CaptureMessage("must not go out").empty());
  EXPECT_EQ(untrusted->Stats().failed, 1u);
  EXPECT_TRUE(server->Requests().empty());

  std::shared_ptr<Client> trusted;
  ASSERT_FALSE(Client::New({.dsn = dsn, .synchronous = true, .ca_file = server->CAFile()}, &trusted));
  EXPECT_FALSE(trusted->CaptureMessage("goes out").empty());
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/200/api/5/envelope/");
  EXPECT_EQ(reqs[0]["headers"]["x-sentry-auth"],
            std::string("Sentry sentry_version=7, sentry_client=evr.reporter/") + kBuildVersion + ", sentry_key=pub");
  EXPECT_NE(reqs[0]["body"].get<std::string>().find("\"message\":\"goes out\""), std::string::npos);
}

}  // namespace
}  // namespace evr::reporter
