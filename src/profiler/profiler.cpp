/*
 * Reads PPROF_ENABLE and, when it holds an address, loads the shared module with the server and
 * connects it to the daemon's logger and metrics callback. Start drives it: a blank variable ends
 * the work before anything is loaded; otherwise the module is resolved once, a Host is filled in
 * and the module's start is called. The metrics source is copied into the Host at that point, so
 * one set later reaches only a later Start.
 */
#include "profiler/profiler.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/paths.h"
#include "logger/logger.h"
#include "profiler/module.h"

#ifndef EVR_PPROF_MODULE_DIR
#define EVR_PPROF_MODULE_DIR "../lib/eventrelay"
#endif

namespace evr::profiler {

namespace {

using logger::L;

constexpr char kModuleName[] = "eventrelay-pprof.so";

std::function<std::string()>& MetricsSource() {
  static std::function<std::string()> source;
  return source;
}

// For " ab " b is 1 and e is 2, so two characters from index 1 remain.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The module, loaded once and kept for the life of the process (a CPU
// profiler that was loaded can't be taken out safely).
const evr_pprof_module* Module(std::string* why) {
  static const evr_pprof_module* module = nullptr;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = ProgramDir() + "/" + EVR_PPROF_MODULE_DIR + "/" + kModuleName;
    // RTLD_NOW turns a missing symbol into a load error here instead of a failure at some later
    // call; RTLD_LOCAL keeps the module's symbols out of the lookups of other libraries.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = dlerror();
      error = e ? e : path + ": cannot be loaded";
      return;
    }
    auto fn = reinterpret_cast<evr_pprof_module_fn>(dlsym(h, "evr_pprof_module_v1"));
    const evr_pprof_module* m = fn ? fn() : nullptr;
    // The version is checked before start or stop is used, because another version may lay the
    // struct out differently.
    if (m == nullptr || m->version != EVR_PPROF_MODULE_VERSION) {
      error = path + ": not a compatible profiling module";
      dlclose(h);
      return;
    }
    module = m;
  });
  *why = error;
  // A failed load is remembered as well: later calls get the same text and null, with no second
  // try.
  return module;
}

// What the module calls back into: the daemon's logger and metrics page.
struct Host {
  evr_pprof_host c{};
  std::function<std::string()> metrics;
};

void HostLog(void*, int level, const char* message, const char* key, const char* value) {
  std::vector<logger::Field> fields;
  if (key != nullptr) fields.push_back(logger::Str(key, value ? value : ""));
  if (level == EVR_PPROF_LOG_DPANIC) {
    L().DPanicw(message, std::move(fields));
  } else {
    L().Infow(message, std::move(fields));
  }
}

void HostMetrics(void* ctx, void (*append)(void* out, const char* data, size_t n), void* out) {
  const std::string page = static_cast<Host*>(ctx)->metrics();
  append(out, page.data(), page.size());
}

}  // namespace

void SetMetricsSource(std::function<std::string()> source) { MetricsSource() = std::move(source); }

std::function<void()> Start() {
  const char* env = std::getenv("PPROF_ENABLE");
  std::string addr = Trim(env ? env : "");
  if (addr.empty()) return [] {};
  std::string why;
  const evr_pprof_module* module = Module(&why);
  if (module == nullptr) {
    L().DPanicw("Pprof server, failed to load the profiling module", {logger::Str("error", why)});
    return [] {};
  }
  auto host = std::make_shared<Host>();
  host->metrics = MetricsSource();
  // The callbacks get this pointer back as ctx, so the Host lives on the heap, where its address
  // does not change.
  host->c.ctx = host.get();
  host->c.log = HostLog;
  host->c.metrics = host->metrics ? HostMetrics : nullptr;
  void* endpoint = module->start(addr.c_str(), &host->c);
  if (endpoint == nullptr) return [] {};
  // Capturing host keeps the callbacks' data alive until the stop has returned. The module frees
  // the endpoint in stop, so call this operation only once.
  return [module, endpoint, host] { module->stop(endpoint); };
}

}  // namespace evr::profiler
