/*
 * Loads the extras module once per process and adapts its plain-C table to the ReportClient and
 * UnitStarter interfaces. Both public entry points go through Load first and return its stored
 * error when no usable module was found. After that they flatten C++ strings, maps and property
 * variants into parallel arrays of C pointers, make the call, and turn the status and the error
 * buffer back into an Error. The arrays borrow from strings that must outlive the call.
 */
#include "scoperun/extras_loader.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

#include "core/paths.h"
#include "scoperun/extras.h"

#ifndef EVR_SCOPERUN_EXTRAS_INSTALL_DIR
// Joined after the program's directory, so a program in /opt/bin looks in
// /opt/bin/../lib/scoperun. A value set by the build is joined the same way.
#define EVR_SCOPERUN_EXTRAS_INSTALL_DIR "../lib/scoperun"
#endif

namespace evr::scoperun {

namespace {

constexpr char kModuleName[] = "scoperun-extras.so";

// The outcome of the one load attempt: after Load either table is set or err is, so callers test
// err before using table.
struct Loaded {
  const evr_scoperun_extras* table = nullptr;
  Error err;
};

const Loaded& Load() {
  static Loaded loaded;
  static std::once_flag once;
  // Concurrent first callers wait here for the one that loads. A failure is kept as well: later
  // calls get the same error without another look at the disk.
  std::call_once(once, [] {
    const std::string dir = ProgramDir();
    std::string tried;
    for (const std::string& path : {dir + "/" + kModuleName,
                                    dir + "/" + EVR_SCOPERUN_EXTRAS_INSTALL_DIR + "/" + kModuleName}) {
      // RTLD_NOW makes an unresolved symbol fail here, where the next path can still be tried, and
      // not in the middle of a later call.
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) {
        tried += fmt::format("{}{}", tried.empty() ? "" : "; ", dlerror());
        continue;
      }
      auto fn = reinterpret_cast<evr_scoperun_extras_fn>(dlsym(h, "evr_scoperun_extras_v1"));
      const evr_scoperun_extras* t = fn ? fn() : nullptr;
      // The version is the first field and is checked before any function pointer of the table is
      // used.
      if (t == nullptr || t->version != EVR_SCOPERUN_EXTRAS_VERSION) {
        tried += fmt::format("{}{}: not a compatible extras module", tried.empty() ? "" : "; ", path);
        // The table lies inside the module, so t must not be touched after this.
        dlclose(h);
        continue;
      }
      loaded.table = t;  // stays loaded for the life of the process
      return;
    }
    loaded.err = Error::New(fmt::format("failed to load the extras module: {}", tried));
  });
  return loaded;
}

// Owns the module's client handle and closes it through the same table that opened it. The table
// pointer can be kept because a module that was accepted is not unloaded.
class ModuleReportClient : public ReportClient {
 public:
  ModuleReportClient(const evr_scoperun_extras* t, void* c) : t_(t), c_(c) {}
  ~ModuleReportClient() override { t_->report_close(c_); }

  void CaptureMessage(const std::string& message, const ContextMap& context) override {
    // The pointers borrow from context's own strings, which stay put for the length of the call.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : context) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    t_->report_message(c_, message.c_str(), keys.data(), values.data(), keys.size());
  }
  void CaptureFault(const std::string& type, const std::string& value, const std::string& stack) override {
    t_->report_fault(c_, type.c_str(), value.c_str(), stack.c_str());
  }

 private:
  const evr_scoperun_extras* t_;
  void* c_;
};

}  // namespace

Result<std::unique_ptr<ReportClient>> NewModuleReportClient(const std::string& dsn) {
  const Loaded& l = Load();
  if (l.err) return l.err;
  char err[512] = "";
  void* c = l.table->report_open(dsn.c_str(), err, sizeof err);
  if (c == nullptr) return Error::New(err);
  return std::unique_ptr<ReportClient>(std::make_unique<ModuleReportClient>(l.table, c));
}

Error ModuleUnitStarter::StartTransientUnit(const std::string& name, const std::vector<UnitProperty>& properties,
                                            Duration wait) {
  const Loaded& l = Load();
  if (l.err) return l.err;
  std::vector<std::string> texts;
  std::vector<const char*> names, values;
  std::string kinds;
  // names, kinds and texts each gain one entry per property, so index i means the same property in
  // all of them.
  for (const auto& p : properties) {
    names.push_back(p.name.c_str());
    if (const bool* b = std::get_if<bool>(&p.value)) {
      kinds += 'b';
      texts.push_back(*b ? "true" : "false");
    } else if (const std::string* s = std::get_if<std::string>(&p.value)) {
      kinds += 's';
      texts.push_back(*s);
    } else if (const auto* pids = std::get_if<std::vector<uint32_t>>(&p.value)) {
      kinds += 'u';
      std::string joined;
      // The PIDs 12 and 345 become "12\n345", which StartUnit in the module splits again.
      for (uint32_t pid : *pids) joined += (joined.empty() ? "" : "\n") + std::to_string(pid);
      texts.push_back(joined);
    } else {
      kinds += 'a';
      std::string joined;
      for (const auto& item : std::get<std::vector<std::string>>(p.value)) joined += (joined.empty() ? "" : "\n") + item;
      texts.push_back(joined);
    }
  }
  // Collected only once texts is complete: a push_back that reallocates moves the strings, and
  // pointers taken earlier could dangle.
  for (const auto& t : texts) values.push_back(t.c_str());
  char err[1024] = "";
  int rc = l.table->start_unit(name.c_str(), names.data(), kinds.c_str(), values.data(), names.size(),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), err, sizeof err);
  if (rc == 0) return Error();
  return Error::New(err, rc == 2 ? ErrorKind::kTimeout : ErrorKind::kNone);
}

}  // namespace evr::scoperun
