/*
 * Parses the wrapper's arguments in one pass from left to right, driven by a table of known
 * options that also produces the usage text. ParseOptions fills a local Options with the default
 * DSN and hands it to Parse, which looks each name up with Find and stores string values through
 * Assign. Whatever is not an option is collected, in order, as an argument of the command. An
 * error or a help request ends the pass at once, and the usage is then printed.
 */
#include "scoperun/options.h"

#include <fmt/format.h>

#include <string_view>

namespace evr::scoperun {

const Error ErrHelp = Error::Fixed("help requested");

namespace {

enum class Kind { kString, kBool };

struct Spec {
  const char* name;
  Kind kind;
  const char* help;
};

// Usage prints the rows in this order. A new string option also needs a branch in Assign, or its
// value is dropped; a second kBool row would set report_time too, since Parse does not tell such
// options apart by name.
constexpr Spec kSpecs[] = {
    {"accounting", Kind::kString, "cgroup path to place the process into"},
    {"command", Kind::kString, "command to run"},
    {"report-slice", Kind::kString, "slice name to report"},
    {"report-time", Kind::kBool, "report time that took subprocess to finish"},
    {"sentry", Kind::kString, "custom sentry DSN"},
};

const Spec* Find(std::string_view name) {
  for (const Spec& s : kSpecs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Leaves *out unchanged when the text is not one of the accepted spellings.
Error ParseBool(std::string_view name, std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
  } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
  } else {
    return Error::New(fmt::format("invalid argument \"{}\" for \"--{}\" flag: invalid boolean value", v, name));
  }
  return Error();
}

void Assign(const Spec& s, std::string value, Options* o) {
  std::string_view n = s.name;
  if (n == "command") o->command = std::move(value);
  else if (n == "accounting") o->accounting = std::move(value);
  else if (n == "report-slice") o->report_slice = std::move(value);
  else if (n == "sentry") o->sentry = std::move(value);
}

// A repeated option overwrites its earlier value, so the last one wins. On an error *o may be
// partly filled.
Error Parse(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      o->args.insert(o->args.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return Error();
    }
    // The size test also takes in the empty string and guarantees that a[1] below exists.
    if (a.size() < 2 || a[0] != '-') {  // "-" alone and non-options are arguments
      o->args.push_back(a);
      continue;
    }
    if (a[1] != '-') {
      if (a == "-h") return ErrHelp;
      return Error::New(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a));
    }
    std::string_view body = std::string_view(a).substr(2);
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" separates, so "--sentry=a=b" has the value "a=b". has_value keeps
    // "--report-slice=" (an empty value) apart from "--report-slice" (the value follows).
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // "---x" leaves the body "-x" and "--=v" an empty name; both end here.
    if (name.empty() || name[0] == '-') return Error::New(fmt::format("bad flag syntax: {}", a));
    const Spec* s = Find(name);
    if (s == nullptr) {
      if (name == "help") return ErrHelp;
      return Error::New(fmt::format("unknown flag: --{}", name));
    }
    if (s->kind == Kind::kBool) {
      // A boolean option does not take the next argument: "--report-time false" sets it to true
      // and leaves "false" to the command.
      bool v = true;
      if (has_value) {
        if (Error err = ParseBool(name, value, &v)) return err;
      }
      o->report_time = v;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error::New(fmt::format("flag needs an argument: --{}", name));
      // Taken whatever it looks like, even "--" or another option's name; the increment keeps the
      // loop from reading it again.
      value = args[++i];
    }
    Assign(*s, std::string(value), o);
  }
  return Error();
}

}  // namespace

std::string Usage(const std::string& default_dsn) {
  std::string out = "Usage of scoperun:\n";
  for (const Spec& s : kSpecs) {
    std::string head = fmt::format("      --{}{}", s.name, s.kind == Kind::kString ? " string" : "");
    // Pads the option column to 30 characters so that the help texts line up.
    std::string line = fmt::format("{:<30}{}", head, s.help);
    if (std::string_view(s.name) == "sentry") line += fmt::format(" (default \"{}\")", default_dsn);
    out += line + "\n";
  }
  return out;
}

Error ParseOptions(const std::vector<std::string>& args, const std::string& default_dsn, Options* out,
                   std::FILE* output) {
  // Parsed into a local, so *out keeps its old contents when an error is returned.
  Options o;
  o.sentry = default_dsn;
  Error err = Parse(args, &o);
  if (err) {
    if (!err.Is(ErrHelp)) fmt::print(output, "Error: {}\n", err);
    fmt::print(output, "{}", Usage(default_dsn));
    std::fflush(output);
    return err;
  }
  *out = std::move(o);
  return Error();
}

}  // namespace evr::scoperun
