// Settings of the fleet delivery path (the EVENTRELAY_NATS_* environment
// variables), the subjects a payload is published on and the checks of
// server URLs. Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace evr::fleet {

inline constexpr char kURLEnv[] = "EVENTRELAY_NATS_URL";
inline constexpr char kSubjectPrefixEnv[] = "EVENTRELAY_NATS_SUBJECT_PREFIX";
inline constexpr char kStreamEnv[] = "EVENTRELAY_NATS_STREAM";
inline constexpr char kReplicasEnv[] = "EVENTRELAY_NATS_REPLICAS";
inline constexpr char kDuplicateWindowEnv[] = "EVENTRELAY_NATS_DUPLICATE_WINDOW";
inline constexpr char kCredsEnv[] = "EVENTRELAY_NATS_CREDS";
inline constexpr char kCAEnv[] = "EVENTRELAY_NATS_CA";
inline constexpr char kOutboxMaxEnv[] = "EVENTRELAY_NATS_OUTBOX_MAX";
inline constexpr char kCertEnv[] = "EVENTRELAY_NATS_CERT";
inline constexpr char kKeyEnv[] = "EVENTRELAY_NATS_KEY";
inline constexpr char kMaxAgeEnv[] = "EVENTRELAY_NATS_MAX_AGE";
inline constexpr char kMaxBytesEnv[] = "EVENTRELAY_NATS_MAX_BYTES";
inline constexpr char kConnectTimeoutEnv[] = "EVENTRELAY_NATS_CONNECT_TIMEOUT";
inline constexpr char kAckWaitEnv[] = "EVENTRELAY_NATS_ACK_WAIT";
inline constexpr char kRetryMaxEnv[] = "EVENTRELAY_NATS_RETRY_MAX";
inline constexpr char kSpreadEnv[] = "EVENTRELAY_NATS_SPREAD";
inline constexpr char kInFlightEnv[] = "EVENTRELAY_NATS_IN_FLIGHT";
inline constexpr char kRebalanceEnv[] = "EVENTRELAY_NATS_REBALANCE";
// The file of the unit's EnvironmentFile=, checked for its mode.
inline constexpr char kEnvironmentFile[] = "/etc/default/eventrelay";
inline constexpr char kMachineIDFile[] = "/etc/machine-id";

inline constexpr char kDefaultSubjectPrefix[] = "eventrelay";
inline constexpr char kDefaultStream[] = "EVENTRELAY";
inline constexpr int64_t kDefaultReplicas = 1;
inline constexpr Duration kDefaultDuplicateWindow = std::chrono::hours(1);
inline constexpr int64_t kDefaultOutboxMax = 64 << 20;  // bytes
// Retention of a stream the daemon creates: whichever limit comes first
// removes the oldest messages.
inline constexpr Duration kDefaultMaxAge = std::chrono::hours(24 * 7);
inline constexpr int64_t kDefaultMaxBytes = int64_t{10} << 30;
// The server refuses duplicate windows below this.
inline constexpr Duration kMinDuplicateWindow = std::chrono::milliseconds(100);
inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(2);
inline constexpr Duration kDefaultAckWait = std::chrono::seconds(5);
inline constexpr Duration kDefaultRetryMax = std::chrono::seconds(30);
// The default submit period: a host publishes what it submitted at its own
// phase within it.
inline constexpr Duration kDefaultSpread = std::chrono::minutes(1);
inline constexpr int64_t kDefaultInFlight = 64;
inline constexpr Duration kDefaultRebalance = std::chrono::hours(1);
// The outbox, below EVENTRELAY_ROOT. Not below /var/lib/eventrelay: the
// accounting reports remove that directory whole after each report.
inline constexpr char kOutboxDir[] = "/var/spool/eventrelay/nats-outbox";

struct Settings {
  std::vector<std::string> servers;  // as given, each checked by CheckServerURL
  std::string url_error;             // why a URL is unusable; empty when all are usable
  std::string subject_prefix = kDefaultSubjectPrefix;
  std::string stream = kDefaultStream;
  int64_t replicas = kDefaultReplicas;
  Duration duplicate_window = kDefaultDuplicateWindow;
  std::string creds;  // path of a .creds file, or empty
  std::string ca;     // path of a PEM CA file for tls:// servers, or empty
  std::string cert;   // PEM client certificate (chain) for servers that verify clients, or empty
  std::string key;    // PEM private key of cert
  bool tls = false;   // TLS required of every server: a tls:// URL, or a CA, certificate or key set
  int64_t outbox_max = kDefaultOutboxMax;
  std::string outbox_dir;
  Duration max_age = kDefaultMaxAge;  // of a stream the daemon creates; 0: unlimited
  int64_t max_bytes = kDefaultMaxBytes;  // likewise; -1: unlimited
  Duration connect_timeout = kDefaultConnectTimeout;
  Duration ack_wait = kDefaultAckWait;
  Duration retry_max = kDefaultRetryMax;
  Duration spread = kDefaultSpread;  // 0: publish at once
  int64_t in_flight = kDefaultInFlight;
  Duration rebalance = kDefaultRebalance;  // 0: keep a connection for good
  std::string host;      // the host's subject token
  std::string hostname;  // the host name as it is
  std::string host_id;   // the machine ID; empty when unknown
};

// Whether EVENTRELAY_NATS_URL is set to something other than blanks.
bool Enabled();

// Reads the settings. A value that does not parse is reported in problems
// (one text per setting) and its default is used; an unusable URL is kept
// in url_error, so that the daemon runs on and keeps its payloads.
Settings LoadSettings(std::vector<std::string>& problems);

// Checks one server URL: scheme nats:// or tls://, optional user[:password]@,
// a host and an optional port 1..65535, nothing after. The error names the URL
// without its password.
Error CheckServerURL(std::string_view url);

// The URL with its user information (user, password or token) masked, for
// log lines.
std::string RedactURL(std::string_view url);

// The host name as a subject token, an escaping that keeps distinct names
// distinct: letters, digits and '-' stay, every other byte (also '_', '.'
// and each byte of a non-ASCII character) becomes '_' and two lower-case hex
// digits ("web_2e1" for "web.1", "w_c3_a9b" for "wéb"). An empty name gives "_".
std::string HostToken(std::string_view host);
// The reverse, for consumers and tests; nullopt for a token HostToken does not make.
std::optional<std::string> HostFromToken(std::string_view token);

// The phase of a host within a period: stable for one ID, spread evenly over
// [0, period) across IDs.
Duration PhaseOf(std::string_view id, Duration period);

// Whether a file is readable by others than its owner and group, and its mode.
struct ModeCheck {
  bool exists = false;
  bool others_read = false;
  unsigned mode = 0;
};
ModeCheck CheckMode(const std::string& path);

// "<prefix>.<method in lower case>.<host token>".
std::string Subject(std::string_view prefix, std::string_view method, std::string_view host_token);

// Whether the subject filter (tokens split by '.', '*' one token, '>' one or
// more trailing tokens) matches the literal subject.
bool FilterTakes(std::string_view filter, std::string_view subject);

}  // namespace evr::fleet
