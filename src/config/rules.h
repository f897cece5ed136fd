// The rules file: NFLOG group numbers and the rules to count. Read once at
// start-up from the main thread; the result is read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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
// The request list a request rule counts: the name without "reqwarden_".
std::string ExtractIPList(std::string_view rule_name);

struct LoadResult {
  Groups groups;
  Rules rules;
  Error err;
};
// Reads and decodes the rules file (strict typing; unknown keys ignored).
LoadResult Load(const std::string& path);

}  // namespace evr::config
