// Fuzz target for the metrics endpoint's inputs. The first byte picks the
// parser, the rest is its input:
//   0: a request header as a client sends it (complete or cut off)
//   1: a listen address as an operator writes it
//   2: a label value (rule names come from the rules file): the sample must
//      stay one line
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics/server.h"
#include "metrics/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const evr::metrics::Answer a = evr::metrics::Route(in, (data[0] & 0x80) == 0);
      if (a.page != (a.status == "200 OK")) std::abort();
      break;
    }
    case 1: {
      auto r = evr::metrics::ParseListenAddress(in);
      if (r.ok() && r->host.size() >= in.size()) std::abort();
      break;
    }
    case 2: {
      std::string out;
      evr::metrics::TextWriter w(out);
      w.Sample("x_total", {{"rule", in}}, uint64_t{1});
      if (out.find('\n') != out.size() - 1) std::abort();
      break;
    }
  }
  return 0;
}
