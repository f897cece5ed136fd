#include "core/fault.h"

#include <cxxabi.h>
#include <errno.h>
#include <dlfcn.h>
#include <unwind.h>
#include <link.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/mutex.h"

namespace evr {

namespace {

// The executable's own path: dladdr names it after argv[0] (or not at all).
const std::string& SelfPath() {
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("??");
  }();
  return path;
}

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

[[gnu::noinline]] std::string QuickStack(int skip, int max_frames) {
  if (max_frames <= 0) return {};
  // The unwinder itself, not glibc's backtrace(): sanitizers wrap that one in
  // a frame of their own. Its first frame is this function.
  struct Walk {
    std::vector<uintptr_t> pcs;
    size_t want;
  } walk{{}, static_cast<size_t>(max_frames + skip + 1)};
  walk.pcs.reserve(walk.want);
  _Unwind_Backtrace(
      [](_Unwind_Context* ctx, void* arg) -> _Unwind_Reason_Code {
        auto* w = static_cast<Walk*>(arg);
        if (w->pcs.size() >= w->want) return _URC_END_OF_STACK;
        const uintptr_t ip = _Unwind_GetIP(ctx);
        if (ip == 0) return _URC_END_OF_STACK;
        w->pcs.push_back(ip);
        return _URC_NO_REASON;
      },
      &walk);
  std::string out;
  for (size_t i = static_cast<size_t>(skip) + 1; i < walk.pcs.size(); ++i) {
    // A return address points after its call; look up the call itself.
    const uintptr_t pc = walk.pcs[i] - 1;
    Dl_info info{};
    void* extra = nullptr;  // the ElfW(Sym) of the symbol found
    std::string name = "??", where = "??";
    if (::dladdr1(reinterpret_cast<void*>(pc), &info, &extra, RTLD_DL_SYMENT) != 0) {
      const auto* sym = static_cast<const ElfW(Sym)*>(extra);
      const auto start = reinterpret_cast<uintptr_t>(info.dli_saddr);
      // dladdr gives the nearest symbol below the address; it names the
      // frame only when its extent covers the address.
      if (info.dli_sname != nullptr && sym != nullptr && pc >= start && pc < start + sym->st_size) {
        name = Demangle(info.dli_sname);
      }
      // glibc names the executable by argv[0], which may be relative.
      const bool self = info.dli_fname == nullptr || *info.dli_fname == '\0' ||
                        std::string_view(info.dli_fname) == program_invocation_name;
      const std::string object = self ? SelfPath() : std::string(info.dli_fname);
      where = fmt::format("{}+0x{:x}", object, pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    out += name;
    out += "\n\t";
    out += where;
    out += "\n";
  }
  return out;
}

std::string CurrentStack(int skip, int max_frames) {
  boost::stacktrace::stacktrace st(static_cast<size_t>(skip + 1), static_cast<size_t>(max_frames));
  std::string out;
  for (const auto& frame : st) {
    std::string name = frame.name();
    if (name.empty()) name = "??";
    std::string file = frame.source_file();
    out += name;
    out += "\n\t";
    out += file.empty() ? "??" : file;
    out += ":";
    out += std::to_string(frame.source_line());
    out += "\n";
  }
  return out;
}

Fault::Fault(const std::string& message) : std::runtime_error(message), stack_(CurrentStack(1)) {}

namespace {

Mutex g_handler_mu;
FaultHandler g_handler EVR_GUARDED_BY(g_handler_mu);

}  // namespace

void SetFaultHandler(FaultHandler handler) {
  MutexLock lk(g_handler_mu);
  g_handler = std::move(handler);
}

void CaptureFault(std::exception_ptr fault) {
  FaultHandler handler;
  {
    MutexLock lk(g_handler_mu);
    handler = g_handler;
  }
  if (!fault) std::terminate();  // not called from a catch block
  if (handler) handler(fault);
  std::rethrow_exception(fault);
}

}  // namespace evr
