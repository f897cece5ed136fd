// Writer of the Prometheus text exposition format (version 0.0.4) into a
// caller's buffer. It appends only, so a buffer that is cleared and reused
// keeps its capacity and a page rendered again allocates nothing. One writer
// per buffer; no shared state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace evr::metrics {

struct Label {
  std::string_view name;
  std::string_view value;
};

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // The HELP and TYPE lines of a metric family ("counter" or "gauge"). Every
  // sample of the family must follow before the next family begins.
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }

 private:
  void Head(std::string_view name, std::initializer_list<Label> labels);
  std::string& out_;
};

// Content-Type of a page written by TextWriter.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace evr::metrics
