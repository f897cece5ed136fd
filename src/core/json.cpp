#include "core/json.h"

#include <charconv>
#include <cmath>

namespace evr {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

template <class F>
std::string FormatFloat(F v, bool is32) {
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

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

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
void JSONWriter::Raw(std::string_view json) {
  Sep();
  out_.append(json);
}

}  // namespace evr
