/*
 * Reads the YAML rules file into groups and rules and sorts rule names into kinds. Load checks the
 * shape of a section before looking up keys in it; the decoding helpers then fill the fields and
 * leave a default alone when a key is absent or null. The first error ends the load and is
 * returned beside whatever was decoded until then. Type works from the name alone, and Warnings
 * uses it to pass over request rules.
 */
#include "config/rules.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/quote.h"

namespace evr::config {

RuleType Type(std::string_view name) {
  if (name == kOutgoingRuleName) return RuleType::Outgoing;
  // The prefix is 10 bytes long, and substr shortens the range for a shorter name instead of
  // throwing. The bare prefix counts as a request rule with an empty list name.
  if (name.substr(0, 10) == kRequestRulePrefix) return RuleType::Request;
  return RuleType::Incoming;
}

std::string ExtractIPList(std::string_view name) {
  // Names of other kinds come back unchanged, so the caller need not check the type first.
  if (name.substr(0, 10) == kRequestRulePrefix) name.remove_prefix(10);
  return std::string(name);
}

std::vector<std::string> Warnings(const Rules& rules) {
  std::vector<std::string> out;
  for (const auto& [name, rule] : rules) {
    // Request rules are matched by list name, not by a log prefix.
    if (Type(name) == RuleType::Request || name.size() <= kMaxLogPrefixBytes) continue;
    out.push_back(fmt::format("rule {}: the name is {} bytes long, but a firewall log prefix holds at most {}: "
                              "no logged packet can name this rule",
                              QuoteGo(name), name.size(), kMaxLogPrefixBytes));
  }
  return out;
}

namespace {

// Decodes a scalar as an integer of type T; text, fractions and values out of
// T's range are errors, as is anything that is not a scalar.
template <class T>
Error DecodeInt(const YAML::Node& n, std::string_view what, T* out) {
  // The test for an absent key has to come first, because IsNull throws on the invalid node that a
  // lookup of a missing key can give.
  if (!n || n.IsNull()) return Error();
  if (!n.IsScalar()) {
    return Error::New(fmt::format("line {}: cannot decode {} into {}", n.Mark().line + 1,
                                  n.IsMap() ? "mapping" : "sequence", what));
  }
  const std::string& s = n.Scalar();
  // A quoted scalar ("5", '5') or one tagged !!str is text, however it reads.
  const std::string& tag = n.Tag();
  // yaml-cpp gives a quoted scalar the tag "!", which is the only trace of the quotes left after
  // parsing.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return Error::New(fmt::format("line {}: cannot unmarshal !!str `{}` into {}", n.Mark().line + 1, s, what));
  }
  std::string digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  // The sign is off before the base prefix is read, so "-0x10" is -16. A leading zero alone does
  // not mean octal: "010" is 10.
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.erase(0, 2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.erase(0, 2);
  }
  bool valid = !digits.empty();
  unsigned __int128 v = 0;
  for (char c : digits) {
    // Underscores may group digits, so "1_000" reads as 1000.
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else { valid = false; break; }
    if (d >= base) { valid = false; break; }
    v = v * base + d;
    // Stops long before 128 bits can overflow. The value is already beyond any 64-bit range and
    // valid is still true, so the range check below reports it as an integer.
    if (v > (static_cast<unsigned __int128>(1) << 100)) break;
  }
  const auto fail = [&] {
    return Error::New(fmt::format("line {}: cannot unmarshal !!{} `{}` into {}", n.Mark().line + 1,
                                  valid ? "int" : "str", s, what));
  };
  if (!valid) return fail();
  // The comparison is made in signed 128 bits, wide enough for both limits of T. For uint16_t, -1
  // and 70000 are both refused here instead of wrapping.
  __int128 sv = neg ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  if (sv < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      sv > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return fail();
  }
  *out = static_cast<T>(sv);
  return Error();
}

// The scalar's text is taken whatever its type looks like, so an unquoted 5 is the string "5".
Error DecodeString(const YAML::Node& n, std::string_view what, std::string* out) {
  if (!n || n.IsNull()) return Error();
  if (!n.IsScalar()) {
    return Error::New(fmt::format("line {}: cannot decode {} into {}", n.Mark().line + 1,
                                  n.IsMap() ? "mapping" : "sequence", what));
  }
  *out = n.Scalar();
  return Error();
}

// Lets an absent or null section pass as empty, so callers still test IsMap before they look up
// keys.
Error ExpectMap(const YAML::Node& n, std::string_view what) {
  if (!n || n.IsNull() || n.IsMap()) return Error();
  return Error::New(fmt::format("line {}: cannot unmarshal {} into {}", n.Mark().line + 1,
                                n.IsScalar() ? "!!str `" + n.Scalar() + "`" : "!!seq", what));
}

}  // namespace

LoadResult Load(const std::string& path) {
  LoadResult r;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.err = Error::Errno("open " + path, errno);
    return r;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  YAML::Node doc;
  try {
    doc = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    r.err = Error::New(fmt::format("yaml: {}", e.what()));
    return r;
  }
  // An empty file parses to a null document and is an error, unlike a file that merely lacks a
  // section.
  if (!doc || doc.IsNull()) {
    r.err = Error::New("EOF");
    return r;
  }
  if ((r.err = ExpectMap(doc, "config.Service"))) return r;
  YAML::Node groups = doc["groups"];
  // Mark counts lines from zero.
  if (groups) r.groups_line = groups.Mark().line + 1;
  if ((r.err = ExpectMap(groups, "config.Groups"))) return r;
  if (groups && groups.IsMap()) {
    if ((r.err = DecodeInt(groups["ipv4"], "uint16", &r.groups.IPv4))) return r;
    if ((r.err = DecodeInt(groups["ipv6"], "uint16", &r.groups.IPv6))) return r;
  }
  YAML::Node rules = doc["rules"];
  if ((r.err = ExpectMap(rules, "map[string]config.Rule"))) return r;
  if (rules && rules.IsMap()) {
    for (const auto& kv : rules) {
      std::string name;
      // A key is read as text, so a rule may be named 123. A null key leaves the name empty.
      if ((r.err = DecodeString(kv.first, "string", &name))) return r;
      Rule rule;
      if ((r.err = ExpectMap(kv.second, "config.Rule"))) return r;
      if (kv.second && kv.second.IsMap()) {
        if ((r.err = DecodeInt(kv.second["id"], "int64", &rule.ID))) return r;
        if ((r.err = DecodeInt(kv.second["severity"], "int64", &rule.Severity))) return r;
        if ((r.err = DecodeString(kv.second["name"], "string", &rule.Name))) return r;
      }
      // If a name occurs twice, the entry read later replaces the earlier one.
      r.rules[name] = rule;
    }
  }
  return r;
}

}  // namespace evr::config
