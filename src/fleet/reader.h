// Reading a stream back, message by message, through the NATS C client: the
// fleetcat program and the tests use it. One call at a time per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace evr::fleet {

struct StoredMsg {
  uint64_t seq = 0;
  std::string subject;
  std::string msg_id;  // the Nats-Msg-Id header
  std::string method;  // the method header
  std::string host_id;  // the host ID header (machine ID)
  std::string host;     // the host name header
  std::string body;
};

struct ReadOptions {
  std::vector<std::string> servers;
  std::string stream;
  std::string creds;  // optional
  std::string ca;     // optional; TLS is then required
  std::string cert;   // optional client certificate
  std::string key;    // and its key
  std::string subject_filter;  // optional: only subjects this filter takes
  int64_t timeout_ms = 5000;
};

// Every message the stream holds, oldest first.
Result<std::vector<StoredMsg>> ReadStream(const ReadOptions& o);

}  // namespace evr::fleet
