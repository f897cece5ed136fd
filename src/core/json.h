// JSONWriter: builds JSON text for payloads with keys in the order written,
// HTML-safe string escaping (<, >, & as \u003c, \u003e, \u0026; U+2028/2029
// escaped; invalid UTF-8 as \ufffd) and number forms that read back exactly:
// shortest round-trip digits, plain decimal for magnitudes in [1e-6, 1e21),
// exponent form otherwise ("1e+21", "1e-7"). Not synchronised.
//
//   JSONWriter w;
//   w.BeginObject(); w.Key("times"); w.Uint(3); w.Key("ports"); w.Null(); w.EndObject();
//   w.str() == R"({"times":3,"ports":null})"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace evr {

class JSONWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Non-finite values have no JSON form; they are written as null.
  void Double(double v);
  void Float32(float v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON as one value.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  bool need_comma_ = false;
};

// Appends s as a JSON string literal with HTML-safe escaping.
void AppendJSONString(std::string& out, std::string_view s);
// Number texts as JSONWriter writes them.
std::string JSONDouble(double v);
std::string JSONFloat32(float v);

}  // namespace evr
