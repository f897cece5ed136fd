// The loadable extras module: the in-process reporting client and the sd-bus
// unit starter behind the plain-C table of extras.h.
#include "scoperun/extras.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "scoperun/report_client.h"
#include "scoperun/systemd_unit.h"

namespace evr::scoperun {
namespace {

// Cuts the text to len - 1 bytes and terminates it: with len 4, "timeout" becomes "tim". The early
// return also keeps len - 1 from wrapping round when len is 0.
void SetErr(char* err, size_t len, const std::string& text) {
  if (err == nullptr || len == 0) return;
  size_t n = std::min(len - 1, text.size());
  std::memcpy(err, text.data(), n);
  err[n] = '\0';
}

void* ReportOpen(const char* dsn, char* err, size_t err_len) {
  try {
    auto c = NewReporterClient(dsn ? dsn : "");
    if (!c.ok()) {
      SetErr(err, err_len, c.error().Message());
      return nullptr;
    }
    // Ownership leaves the smart pointer here; the handle lives until ReportClose deletes it.
    return c->release();
  } catch (const std::exception& e) {
    SetErr(err, err_len, e.what());
    return nullptr;
  }
}

void ReportMessage(void* client, const char* message, const char* const* keys, const char* const* values, size_t n) {
  if (client == nullptr) return;
  // The function returns nothing, so an exception is swallowed and that report is lost; it must
  // not unwind through the plain-C table.
  try {
    ContextMap ctx;
    for (size_t i = 0; i < n; ++i) ctx[keys[i]] = values[i];
    static_cast<ReportClient*>(client)->CaptureMessage(message ? message : "", ctx);
  } catch (...) {
  }
}

void ReportFault(void* client, const char* type, const char* value, const char* stack) {
  if (client == nullptr) return;
  try {
    static_cast<ReportClient*>(client)->CaptureFault(type ? type : "", value ? value : "", stack ? stack : "");
  } catch (...) {
  }
}

void ReportClose(void* client) { delete static_cast<ReportClient*>(client); }

int StartUnit(const char* name, const char* const* names, const char* kinds, const char* const* values, size_t n,
              int64_t wait_ns, char* err, size_t err_len) {
  try {
    std::vector<UnitProperty> props;
    for (size_t i = 0; i < n; ++i) {
      // The value starts out as text, which is what 's' keeps.
      UnitProperty p{names[i], std::string(values[i])};
      if (kinds[i] == 'b') {
        p.value = std::strcmp(values[i], "true") == 0;
      } else if (kinds[i] == 'a' || kinds[i] == 'u') {
        std::vector<std::string> list;
        std::string v = values[i];
        // Splits at newlines and skips empty pieces: "a\n\nb" gives "a" and "b", and an empty text
        // gives an empty list. After the last piece start becomes size + 1, which ends the loop.
        for (size_t start = 0; start <= v.size();) {
          size_t nl = v.find('\n', start);
          if (nl == std::string::npos) nl = v.size();
          if (nl > start) list.push_back(v.substr(start, nl - start));
          start = nl + 1;
        }
        if (kinds[i] == 'a') {
          p.value = std::move(list);
        } else {
          std::vector<uint32_t> numbers;
          // stoul throws on an item that is not a number; the handler below turns that into status
          // 1 with the exception's text.
          for (const auto& item : list) numbers.push_back(static_cast<uint32_t>(std::stoul(item)));
          p.value = std::move(numbers);
        }
      }
      props.push_back(std::move(p));
    }
    BusUnitStarter units;
    Error e = units.StartTransientUnit(name, props, std::chrono::nanoseconds(wait_ns));
    if (!e) return 0;
    SetErr(err, err_len, e.Message());
    // The C boundary carries no error kind, so a timeout gets a status of its own, which
    // ModuleUnitStarter turns back into ErrorKind::kTimeout.
    return e.IsTimeout() ? 2 : 1;
  } catch (const std::exception& e) {
    SetErr(err, err_len, e.what());
    return 1;
  }
}

// The entries are matched to the struct's fields by position, so their order must follow the
// declaration in extras.h.
const evr_scoperun_extras kExtras = {
    EVR_SCOPERUN_EXTRAS_VERSION, ReportOpen, ReportMessage, ReportFault, ReportClose, StartUnit,
};

}  // namespace
}  // namespace evr::scoperun

extern "C" __attribute__((visibility("default"))) const evr_scoperun_extras* evr_scoperun_extras_v1(void) {
  return &evr::scoperun::kExtras;
}
