// Choosing and building the API client at start-up: the file-gateway variant
// when the spool directory is usable, the direct HTTPS variant otherwise.
// NewClient is called once from the main thread; the returned client's Send
// is safe from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/correlation.h"
#include "api/sender.h"
#include "core/result.h"
#include "fgw/writer.h"

namespace evr::api {

inline constexpr char kAgentPackage[] = "castellan-firewall";
inline constexpr char kGatewayDir[] = "/var/castellan/gw.dir";               // below EVENTRELAY_ROOT
inline constexpr char kDisableFgwFlag[] = "/var/castellan/.dont.use.fgw.flag";  // below EVENTRELAY_ROOT
inline constexpr char kGatewayDest[] = "castellan_gw";
inline constexpr char kGatewayWriterID[] = "castellan-eventrelay";
inline constexpr char kUnknownVersion[] = "unknown";

// Origin of the correlation service; EVR_CORRELATION_URL overrides it.
inline constexpr char kCorrelationBaseURL[] = "https://correlation.castellan.invalid";
inline constexpr char kCorrelationURLEnv[] = "EVR_CORRELATION_URL";
// PEM bundle to trust instead of the system store (tests point it at their own CA).
inline constexpr char kCAFileEnv[] = "EVR_CA_FILE";

// The file-gateway variant: Send writes the payload's JSON as one record
// of a queue file and returns once it is there (or its write failed).
class fgwWriter : public Client {
 public:
  explicit fgwWriter(std::unique_ptr<fgw::Writer> writer) : writer_(std::move(writer)) {}
  Error Send(const Method& method, std::string_view payload_json) override;
  Error Send(const Method& method, std::string_view payload_json, const Delivery& delivery) override;
  Error Start() override { return writer_->Start(); }
  // Writes everything queued before returning.
  Error Stop() override { return writer_->Stop(true); }
  fgw::Writer& writer() { return *writer_; }

 private:
  std::unique_ptr<fgw::Writer> writer_;
};

// The client of this process (see the header comment). A version query that
// fails gives the version "unknown"; a gateway writer that can't be made is a
// fault (evr::Fault thrown), never a fall-back to the direct variant.
std::unique_ptr<Client> NewClient();

// Builds the gateway variant for dir after setting the daemon's FGW_*
// defaults; agent_version is not used by this variant.
Result<std::unique_ptr<fgwWriter>> newFgwWriter(const std::string& dir, const std::string& agent_version);

// Sets key to value unless key is set at all (an empty value counts as set).
Error setEnvDefault(const char* key, const char* value);

// Whether the gateway must not be used; logs the reasons as a warning.
bool fgwDisabled();

// The correlation service origin in effect.
std::string CorrelationBaseURL();

}  // namespace evr::api
