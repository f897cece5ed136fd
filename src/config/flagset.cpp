/*
 * Parses durations and command-line options and renders both as text. The registering methods
 * store a default in the caller's variable and keep a pointer to it, with its kind, in flags_;
 * Parse looks options up there, and Set converts the text and writes through the pointer. A
 * failure in Parse goes through Fail, which prints the usage before the error is returned. Targets
 * have to stay alive, and options be registered, until Parse has run.
 */
#include "config/flagset.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace evr::config {

const Error ErrHelp = Error::Fixed("flag: help requested");

namespace {

struct Unit {
  const char* name;
  uint64_t ns;
};
// Units are compared byte for byte, so both Unicode spellings of the micro sign need an entry of
// their own beside "us".
const Unit kUnits[] = {{"ns", 1},
                       {"us", 1000},
                       {"\xc2\xb5s", 1000},  // U+00B5 micro sign
                       {"\xce\xbcs", 1000},  // U+03BC Greek mu
                       {"ms", 1000000},
                       {"s", 1000000000ULL},
                       {"m", 60ULL * 1000000000ULL},
                       {"h", 3600ULL * 1000000000ULL}};

}  // namespace

// Sums number-and-unit pairs as unsigned nanoseconds and applies the sign at the end. "1h30m" adds
// 3600 s and 1800 s. Units may come in any order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return Error::New(fmt::format("time: invalid duration \"{}\"", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // integer part
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tests before multiplying, so that v * 10 + digit stays within max. After
      // 922337203685477580 a 7 gives exactly max and is accepted, while an 8 makes the bound
      // ...579 and sets overflow.
      if (v > (max - (s[i] - '0')) / 10) overflow = true;
      v = v * 10 + (s[i] - '0');
      ++i;
      pre = true;
    }
    if (overflow) return invalid();
    // The fraction is gathered apart from the integer part: in "1.5h" frac becomes 0.5, which
    // later adds 1800 s to the 3600 s of v.
    double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale *= 10;
        frac += (s[i] - '0') / scale;
        ++i;
        post = true;
      }
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error::New(fmt::format("time: missing unit in duration \"{}\"", orig));
    std::string_view unit_text = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (unit_text == cand.name) unit = &cand;
    }
    if (!unit) return Error::New(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_text, orig));
    s.remove_prefix(u);
    // Dividing max avoids an overflow in the product: for hours the largest v is 2562047.
    if (v > max / unit->ns) return invalid();
    v *= unit->ns;
    if (frac > 0) {
      double f = frac * static_cast<double>(unit->ns);
      // The cast cuts off what is below a nanosecond, so "0.5ns" adds nothing.
      v += static_cast<uint64_t>(f);
      if (v > max) return invalid();
    }
    // Both terms are at most max, so the unsigned sum cannot wrap before it is checked.
    total += v;
    if (total > max) return invalid();
  }
  int64_t r = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -r : r);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    const char* unit;
    uint64_t div;
    if (u < 1000) {
      unit = "ns";
      div = 1;
    } else if (u < 1000000) {
      unit = "\xc2\xb5s";
      div = 1000;
    } else {
      unit = "ms";
      div = 1000000;
    }
    out = std::to_string(u / div);
    uint64_t rem = u % div;
    if (rem) {
      // The remainder is padded to the full width before trailing zeros go, or its place value
      // would be lost: 1050 ns has the remainder 50, which becomes "050" and then "05", giving
      // 1.05 µs.
      std::string f = fmt::format("{:0{}}", rem, div == 1000 ? 3 : 6);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += unit;
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t rem = u % 1000000000ULL;
    // The text is built from the seconds leftwards. 5400 s gives "0s", then "30m0s", then
    // "1h30m0s"; hours are not split into days, so 24h stays "24h0m0s".
    std::string s = std::to_string(secs % 60);
    if (rem) {
      std::string f = fmt::format("{:09}", rem);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    s += "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

// The default is written at once, so the target is valid even if the option is not given.
// Registering a name again replaces its entry, and Parse no longer writes to the earlier target.
void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::kBool, target, std::move(usage), def ? "true" : "false"};
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::kString, target, std::move(usage), def};
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                       std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::kDuration, target, std::move(usage), FormatDuration(def)};
}

// Asking for help prints the usage without a complaint, yet still returns an error, so the caller
// has to tell ErrHelp from a real mistake.
Error FlagSet::Fail(Error err) {
  if (!err.Is(ErrHelp)) fmt::print(out_, "{}\n", err.Message());
  PrintUsage();
  return err;
}

// f.kind decides which type the void pointer is cast back to, so it has to match the registering
// method. A value that does not convert leaves the target unchanged.
Error FlagSet::Set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* t : kTrue)
        if (value == t) return *static_cast<bool*>(f.target) = true, Error();
      for (const char* t : kFalse)
        if (value == t) return *static_cast<bool*>(f.target) = false, Error();
      return Error::New(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
    }
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return Error();
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d.ok()) return Error::New(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return Error();
    }
  }
  return Error();
}

// Options take effect one by one: on an error those before it keep their new values, and Args is
// empty.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone or a non-option
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        // Steps past "--" so that it is not among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Error::New(fmt::format("bad flag syntax: {}", a)));
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-config=a=b" sets the value "a=b", and "-config=" sets an empty
    // one.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    // Help is considered only after the lookup fails, which lets a program define its own "h" or
    // "help".
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(Error::New(fmt::format("flag provided but not defined: -{}", name)));
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (Error err = Set(name, f, has_value ? value : "true")) return Fail(err);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(Error::New(fmt::format("flag needs an argument: -{}", name)));
      // The next argument is taken as it is, even if it starts with a dash: "-config -version"
      // sets the path to "-version".
      value = args[++i];
    }
    if (Error err = Set(name, f, value)) return Fail(err);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

void FlagSet::PrintUsage() const {
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::kString) line += " string";
    if (f.kind == Kind::kDuration) line += " duration";
    // Only a one-letter boolean such as "  -v" fits in four characters and keeps its help on the
    // same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    // A default that is empty, false or zero is left out of the usage text.
    bool zero = f.def_text.empty() || f.def_text == "false" || f.def_text == "0s";
    if (!zero) {
      if (f.kind == Kind::kString) {
        line += fmt::format(" (default \"{}\")", f.def_text);
      } else {
        line += fmt::format(" (default {})", f.def_text);
      }
    }
    text += line + "\n";
  }
  fmt::print(out_, "{}", text);
  fflush(out_);
}

}  // namespace evr::config
