// Readers of /proc/net: the connection-tracking table and the socket tables.
// Each reads its file below a root directory ("/" on the host; tests pass a
// temp dir of real files). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/result.h"

namespace evr::proc::net {

// One line of /proc/net/nf_conntrack.
struct Connection {
  uint8_t NetworkProtocol = 0;    // layer-3 protocol number: 2 IPv4, 10 IPv6
  uint8_t TransportProtocol = 0;  // IP protocol number: 6 TCP, 17 UDP
  uint64_t Timeout = 0;           // seconds until the entry expires
  std::string State;              // the remaining columns, joined with single spaces
};

// The tracked connections. An absent file gives a not-found error (IsNotFound()).
Result<std::vector<Connection>> ReadNFConntrack(std::string_view root = "/");

// Lines after the first one (the socket tables' header) of the file at path.
Result<int64_t> countLines(const std::string& path);
Result<int64_t> CountTCP(std::string_view root = "/");
Result<int64_t> CountTCP6(std::string_view root = "/");

// --- helpers shared with the /proc readers ---

// root joined with an absolute path ("/" or "" leave the path as it is).
std::string UnderRoot(std::string_view root, std::string_view path);
// Splits text into lines (without their line feeds); a line longer than
// 64 KiB is an error.
Result<std::vector<std::string_view>> SplitLines(std::string_view text);
// Fields separated by runs of white space.
std::vector<std::string_view> Fields(std::string_view line);
// Unsigned decimal with an upper bound, as the kernel writes them.
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);

}  // namespace evr::proc::net
