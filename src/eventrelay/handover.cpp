#include "eventrelay/handover.h"

#include <fmt/format.h>

#include "config/rules.h"

namespace evr::eventrelay {

Error CheckRules(const std::string& path) {
  config::LoadResult r = config::Load(path);
  if (r.err) return Error::New(fmt::format("{}: {}", path, r.err));
  if (r.rules.empty()) return Error::New(fmt::format("{}: no rules: nothing would be counted", path));
  if (r.groups.IPv4 != r.groups.IPv6 || r.groups.IPv4 == 0) {
    const std::string where = r.groups_line > 0 ? fmt::format("line {}: ", r.groups_line) : "";
    return Error::New(fmt::format("{}: {}invalid ipv4/ipv6 group values: {{IPv4:{} IPv6:{}}}", path, where,
                                  r.groups.IPv4, r.groups.IPv6));
  }
  return {};
}

int RunRulesCheck(const std::string& path) {
  if (Error err = CheckRules(path)) {
    fmt::print(stderr, "{}\n", err);
    return 1;
  }
  // What loads but cannot work as meant is said, without failing the check.
  for (const std::string& w : config::Warnings(config::Load(path).rules)) fmt::print(stderr, "{}: warning: {}\n", path, w);
  fmt::print("{}: ok\n", path);
  return 0;
}

}  // namespace evr::eventrelay
