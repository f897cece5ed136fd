// fleetcat: prints what a JetStream stream holds, one message a line:
// sequence, subject, message ID and the body (the request envelope JSON),
// separated by tabs. Settings default to the daemon's EVENTRELAY_NATS_*
// variables, so the same environment points both at one cluster.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/redact.h"
#include "fleet/reader.h"
#include "fleet/settings.h"

namespace {

void Usage() {
  fmt::print(stderr,
             "usage: fleetcat [-server URL[,URL...]] [-stream NAME] [-subject FILTER] [-creds FILE] [-ca FILE]\n"
             "                [-cert FILE -key FILE]\n"
             "defaults: {} (else nats://127.0.0.1:4222), {} (else {}), {}, {}, {}, {}\n",
             evr::fleet::kURLEnv, evr::fleet::kStreamEnv, evr::fleet::kDefaultStream, evr::fleet::kCredsEnv,
             evr::fleet::kCAEnv, evr::fleet::kCertEnv, evr::fleet::kKeyEnv);
}

// A variable that is set but empty counts as unset, so def applies to it too.
std::string Env(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v != nullptr && *v != '\0' ? v : def;
}

}  // namespace

// Exits with 0 after printing or for help, 1 when the stream cannot be read and 2 for a wrong
// option or server URL. Options are applied over the environment's values, and the last of a
// repeated option wins.
int main(int argc, char** argv) {
  evr::fleet::ReadOptions o;
  std::string servers = Env(evr::fleet::kURLEnv, "nats://127.0.0.1:4222");
  o.stream = Env(evr::fleet::kStreamEnv, evr::fleet::kDefaultStream);
  o.creds = Env(evr::fleet::kCredsEnv, "");
  o.ca = Env(evr::fleet::kCAEnv, "");
  o.cert = Env(evr::fleet::kCertEnv, "");
  o.key = Env(evr::fleet::kKeyEnv, "");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      Usage();
      return 0;
    }
    // Help is the one option without a value, so it is tested first; from here on an option at the
    // end of the line is an error.
    if (i + 1 >= argc) {
      fmt::print(stderr, "fleetcat: {} needs a value\n", a);
      Usage();
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "-server") {
      servers = v;
    } else if (a == "-stream") {
      o.stream = v;
    } else if (a == "-subject") {
      o.subject_filter = v;
    } else if (a == "-creds") {
      o.creds = v;
    } else if (a == "-ca") {
      o.ca = v;
    } else if (a == "-cert") {
      o.cert = v;
    } else if (a == "-key") {
      o.key = v;
    } else {
      fmt::print(stderr, "fleetcat: unknown option {}\n", a);
      Usage();
      return 2;
    }
  }
  // Splits at commas and skips empty parts: "a,,b" gives "a" and "b". With a trailing comma, start
  // equals the size, which substr still accepts and turns into an empty part.
  size_t start = 0;
  while (start <= servers.size()) {
    size_t comma = servers.find(',', start);
    std::string one = servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!one.empty()) {
      if (evr::Error err = evr::fleet::CheckServerURL(one)) {
        fmt::print(stderr, "fleetcat: {}\n", err.Message());
        return 2;
      }
      o.servers.push_back(one);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto msgs = evr::fleet::ReadStream(o);
  if (!msgs.ok()) {
    fmt::print(stderr, "fleetcat: {}\n", evr::MaskURLs(msgs.error().Message()));
    return 1;
  }
  for (const auto& m : *msgs) {
    std::string body = m.body;
    // Drops one closing newline, since the print adds its own; otherwise such a message would be
    // followed by a blank line.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    fmt::print("{}\t{}\t{}\t{}\n", m.seq, m.subject, m.msg_id, body);
  }
  return 0;
}
