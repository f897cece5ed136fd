/*
 * Puts a rules check in front of a reload and finds the program file that a restart in place
 * should execute. CheckRules gives the verdict; RunRulesCheck prints it, and RunReloadRequest
 * signals the daemon only after it passes. The request rebuilds the daemon's view from /proc in a
 * fixed order: arguments, sandbox root, rules path, check, then SIGHUP. ReloadProgram and
 * KeepProgramName act on the calling process itself.
 */
#include "eventrelay/handover.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/arguments.h"
#include "config/rules.h"
#include "core/fs.h"
#include "core/paths.h"
#include "logger/logger.h"

namespace evr::eventrelay {

Error CheckRules(const std::string& path) {
  config::LoadResult r = config::Load(path);
  if (r.err) return Error::New(fmt::format("{}: {}", path, r.err));
  if (r.rules.empty()) return Error::New(fmt::format("{}: no rules: nothing would be counted", path));
  // Both families must carry the same nonzero group: 5 and 5 pass, while 5 and 6 fail, and so do 0
  // and 0.
  if (r.groups.IPv4 != r.groups.IPv6 || r.groups.IPv4 == 0) {
    const std::string where = r.groups_line > 0 ? fmt::format("line {}: ", r.groups_line) : "";
    return Error::New(fmt::format("{}: {}invalid ipv4/ipv6 group values: {{IPv4:{} IPv6:{}}}", path, where,
                                  r.groups.IPv4, r.groups.IPv6));
  }
  return {};
}

int RunRulesCheck(const std::string& path) {
  if (Error err = CheckRules(path)) {
    fmt::print(stderr, "{}\n", err);
    return 1;
  }
  // What loads but cannot work as meant is said, without failing the check.
  for (const std::string& w : config::Warnings(config::Load(path).rules)) fmt::print(stderr, "{}: warning: {}\n", path, w);
  fmt::print("{}: ok\n", path);
  return 0;
}

namespace {

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  // A trailing NUL ends the last entry without adding an empty one: "a\0b\0" gives "a" and "b".
  // Two NULs in a row do give an empty entry, so an empty argument keeps its place.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return out;
}

}  // namespace

int RunReloadRequest(const std::string& program, const std::string& pid_text) {
  int pid = 0;
  const char* end = pid_text.data() + pid_text.size();
  // The whole text must be a number, so "12x" is refused because parsing stops before the end.
  // Zero and negative values are refused because kill would take them as process groups, not as
  // one process.
  if (auto [p, ec] = std::from_chars(pid_text.data(), end, pid); ec != std::errc() || p != end || pid <= 0) {
    fmt::print(stderr, "reload: {}={}: not a process ID\n", kReloadPidEnv, pid_text);
    return 1;
  }
  const std::string proc = fmt::format("/proc/{}/", pid);
  Result<std::string> cmdline = ReadWholeFile(proc + "cmdline");
  Result<std::string> environ_text = ReadWholeFile(proc + "environ");
  // A readable but empty command line fails too; the erase of the first entry below relies on
  // there being one.
  if (!cmdline.ok() || !environ_text.ok() || cmdline->empty()) {
    fmt::print(stderr, "reload: cannot read the command line of process {}: {}\n", pid,
               !cmdline.ok() ? cmdline.error().Message()
                             : (!environ_text.ok() ? environ_text.error().Message() : "no command line"));
    return 1;
  }
  // The daemon's arguments and sandbox root, not this command's.
  std::vector<std::string> args = splitNul(*cmdline);
  // Drops argv[0], since Parse takes the program name separately.
  args.erase(args.begin());
  ::unsetenv("EVENTRELAY_ROOT");
  // With this command's own value cleared first, a daemon started without the variable is checked
  // without a root. The 16 skips "EVENTRELAY_ROOT=".
  for (const std::string& kv : splitNul(*environ_text)) {
    if (kv.rfind("EVENTRELAY_ROOT=", 0) == 0) ::setenv("EVENTRELAY_ROOT", kv.c_str() + 16, 1);
  }
  config::Arguments daemon;
  if (Error err = daemon.Parse(program, args)) {
    fmt::print(stderr, "reload: the arguments of process {}: {}\n", pid, err);
    return 1;
  }
  // Must come after the environment change above, so that the path lies below the daemon's root.
  const std::string path = RootPath(daemon.ConfigFilePath);
  if (Error err = CheckRules(path)) {
    fmt::print(stderr, "reload refused: {}\n", err);
    return 1;
  }
  // Success means only that the signal was sent; nothing here waits for the reload to finish.
  if (::kill(pid, SIGHUP) != 0) {
    fmt::print(stderr, "reload: signal process {}: {}\n", pid, std::strerror(errno));
    return 1;
  }
  fmt::print("{}: ok, reload of process {} asked\n", path, pid);
  return 0;
}

std::string ReloadProgram() {
  constexpr std::string_view kDeleted = " (deleted)";
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  // readlink writes no terminating NUL, so the length has to come from its result.
  std::string exe(buf, static_cast<size_t>(n));
  // The image's own file, by its path: the kernel names the new process
  // after the file it executes, and "/proc/self/exe" would make it "exe".
  if (exe.size() <= kDeleted.size() || exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0) {
    return exe;
  }
  // For example, "/opt/x (deleted)" becomes "/opt/x", the path where a replacement would stand.
  exe.resize(exe.size() - kDeleted.size());
  if (::access(exe.c_str(), X_OK) != 0) {
    logger::S().Warnf("reloading: the program file {} was removed and none is installed there: running the old program",
                      exe);
    return "/proc/self/exe";
  }
  logger::S().Infof("reloading: the program file was replaced: running the installed {}", exe);
  return exe;
}

void KeepProgramName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return;
  std::string_view name(argv0);
  // "/usr/sbin/relay" gives "relay"; a name ending in a slash leaves nothing, and the process name
  // stays as it is.
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) return;
  // The kernel keeps 15 bytes of a name.
  const std::string comm(name.substr(0, 15));
  // The kernel writes at most 16 bytes here, the terminator included. Comparing with the shortened
  // name keeps a long argv0 from looking different each time.
  char now[32] = {0};
  if (::prctl(PR_GET_NAME, now) == 0 && comm == now) return;
  (void)::prctl(PR_SET_NAME, comm.c_str());
}

}  // namespace evr::eventrelay
