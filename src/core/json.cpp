/*
 * Appends JSON text straight to a string, with no tree in between. Values, keys and opening
 * brackets first call Sep, which writes a comma if need_comma_ is set and then sets it. Opening
 * brackets and keys clear the flag again, so what follows them gets no comma. The caller keeps the
 * nesting right and gives each object value its key.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include "core/quote.h"

namespace evr {

namespace {


template <class F>
std::string FormatFloat(F v, bool is32) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  F abs = std::fabs(v);
  bool exp = false;
  if (abs != 0) {
    if (is32) {
      exp = abs < static_cast<F>(1e-6f) || abs >= static_cast<F>(1e21f);
    } else {
      exp = abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21);
    }
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same F, so a
  // float 0.1 prints as 0.1.
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    size_t n = out.size();
    // "1e-07" -> "1e-7"
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { AppendQuoted(out, s, QuoteStyle::kJSON); }

std::string JSONDouble(double v) { return FormatFloat<double>(v, false); }
std::string JSONFloat32(float v) { return FormatFloat<float>(v, true); }

void JSONWriter::Sep() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}
void JSONWriter::BeginObject() {
  Sep();
  out_.push_back('{');
  need_comma_ = false;
}
void JSONWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}
void JSONWriter::BeginArray() {
  Sep();
  out_.push_back('[');
  need_comma_ = false;
}
void JSONWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}
void JSONWriter::Key(std::string_view k) {
  Sep();
  AppendJSONString(out_, k);
  out_.push_back(':');
  need_comma_ = false;
}
void JSONWriter::String(std::string_view s) {
  Sep();
  AppendJSONString(out_, s);
}
void JSONWriter::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
}
void JSONWriter::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
}
void JSONWriter::Double(double v) {
  Sep();
  out_ += JSONDouble(v);
}
void JSONWriter::Float32(float v) {
  Sep();
  out_ += JSONFloat32(v);
}
void JSONWriter::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
}
void JSONWriter::Null() {
  Sep();
  out_ += "null";
}
// The text goes in unescaped, so it must already be one complete JSON value.
void JSONWriter::Raw(std::string_view json) {
  Sep();
  out_.append(json);
}

}  // namespace evr
