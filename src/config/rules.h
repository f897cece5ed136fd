// The rules file: NFLOG group numbers and the rules to count. Read once at
// start-up from the main thread; the result is read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace evr::config {

struct Groups {
  uint16_t IPv4 = 0;
  uint16_t IPv6 = 0;
};

struct Rule {
  int64_t ID = 0;
  int64_t Severity = 0;  // read and kept; unused
  std::string Name;      // reason text of the rule's incidents
};

// Rule name (the map key, which is also the NFLOG prefix or request list) -> rule.
using Rules = std::map<std::string, Rule>;

enum class RuleType : uint8_t {
  Incoming = 1,
  Request = 2,
  Outgoing = 3,
};

inline constexpr char kOutgoingRuleName[] = "cstl-outgoing-blocked";
inline constexpr char kRequestRulePrefix[] = "reqwarden_";

// Outgoing for exactly "cstl-outgoing-blocked", Request for names beginning
// with "reqwarden_", Incoming otherwise.
RuleType Type(std::string_view rule_name);

// Whether a logged packet's prefix marks outgoing traffic: it contains
// "outgoing" anywhere. Such packets are looked up among the outgoing rules
// only, and the outgoing rule is the one Type names by its exact name. The
// looser test here is deliberate: outgoing traffic logged under a look-alike
// prefix ("cstl-outgoing-blocked-2") must never be counted per source by an
// incoming rule of that name, so such a rule receives no packets and the
// packets are dropped. Inline: the packet routing calls it without the rules
// file reader.
inline bool isOutgoing(std::string_view prefix) { return prefix.find("outgoing") != std::string_view::npos; }
// The request list a request rule counts: the name without "reqwarden_".
std::string ExtractIPList(std::string_view rule_name);

struct LoadResult {
  Groups groups;
  int groups_line = 0;  // line of the groups section, 0 when there is none
  Rules rules;
  Error err;
};
// Reads and decodes the rules file (strict typing; unknown keys ignored).
LoadResult Load(const std::string& path);

// The longest log prefix the kernel keeps, in bytes (its prefix attribute is
// 128 bytes with the terminating NUL). Firewall front ends cut a longer one
// without a word, so a packet rule with a longer name never sees a packet.
inline constexpr size_t kMaxLogPrefixBytes = 127;

// What in rules loads but cannot work as meant, one sentence each, in name
// order: packet rules whose names are longer than a log prefix can be.
std::vector<std::string> Warnings(const Rules& rules);

}  // namespace evr::config
