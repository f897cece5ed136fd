/*
 * Appends metrics as text lines to the caller's string. Family writes a family's two header lines;
 * both Sample overloads let Head write the name and labels, then add the value and the line end.
 * Only help text and label values are escaped: names and the type go in as given, so the caller
 * must pass valid ones.
 */
#include "metrics/text.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace evr::metrics {

namespace {

// Label values escape backslash, double quote and line feed; HELP text
// escapes backslash and line feed only.
void Escaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        // In HELP text a quote is ordinary and is copied as it is.
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

void TextWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  Escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

void TextWriter::Head(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() == 0) return;
  // The first label opens the brace and later ones follow a comma, as in {a="1",b="2"}.
  char sep = '{';
  for (const Label& l : labels) {
    out_.push_back(sep);
    out_ += l.name;
    out_ += "=\"";
    Escaped(out_, l.value, true);
    out_.push_back('"');
    sep = ',';
  }
  out_.push_back('}');
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
  Head(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Head(name, labels);
  // fmt would print nan and inf, while the format spells them NaN, +Inf and -Inf.
  if (std::isnan(value)) {
    out_ += " NaN\n";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? " +Inf\n" : " -Inf\n";
  } else {
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }
}

}  // namespace evr::metrics
