// What the fleet delivery path of this process did, for monitoring: written
// by the client and its publisher thread, read by the metrics page from any
// thread (relaxed atomics).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace evr::fleet {

// Why a connection, a stream check or a publish failed.
enum class Cause {
  kURL,          // a server URL does not parse
  kLibrary,      // the NATS client library cannot be loaded
  kCredentials,  // the credentials file is missing, unreadable or not a credentials file
  kUnknownHost,  // no server host name resolves
  kRefused,      // no server accepted the connection
  kTLS,          // TLS failed: not offered by the server, handshake, certificate or key files, client certificate
  kAuth,         // the server refused the credentials
  kStream,       // the stream is missing and cannot be created, or takes no payload subject
  kStreamFull,   // the stream refused to store the payload (its limits)
  kTooLarge,     // the payload is larger than the stream or the server allows
  kTimeout,      // no answer within the wait
  kConnection,   // the connection was lost
  kOutbox,       // the outbox could not be written or read
  kOther,
  kCount
};
std::string_view CauseLabel(Cause c);

struct Counters {
  std::atomic<uint64_t> Published{0};     // publish attempts (each resend counts)
  std::atomic<uint64_t> Acknowledged{0};  // payloads the stream acknowledged (and left the outbox)
  std::atomic<uint64_t> Duplicates{0};    // acknowledgements flagged as a duplicate of a stored message
  std::atomic<uint64_t> Resent{0};        // publishes of a payload that had been published before
  std::atomic<uint64_t> Dropped{0};       // payloads lost unacknowledged: a full outbox, damaged or vanished files
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Cause::kCount)> Failures{};
  std::atomic<int64_t> OutboxBytes{0};
  std::atomic<int64_t> OutboxPayloads{0};
  std::atomic<int64_t> OutboxOldestMs{0};  // enqueue time of the oldest payload, Unix ms; 0 when empty
  std::atomic<int> Connected{0};           // 1 while connected to a server
  std::atomic<int> Active{0};              // 1 while the fleet delivery path is the daemon's client
};
Counters& ProcessCounters();

}  // namespace evr::fleet
