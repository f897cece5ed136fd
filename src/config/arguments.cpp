/*
 * Binds command-line options to the fields of Arguments and derives a program name from a path.
 * Each registration writes its default into the field and leaves a pointer to it in a local
 * FlagSet. FlagSet::Parse then overwrites the fields of the options given, so registration has to
 * come first.
 */
#include "config/arguments.h"

#include "config/flagset.h"

namespace evr::config {

using namespace std::chrono_literals;

Error Arguments::Parse(const std::string& program, const std::vector<std::string>& args, FILE* output) {
  FlagSet fs(program, output);
  fs.Bool(&Version, "version", false, "Print version and exit");
  fs.String(&ConfigFilePath, "config", "/etc/castellan/eventrelay.conf", "path to configuration file");
  fs.String(&PidFilePath, "pidfile", "/var/run/castellan-eventrelay.pid", "path to PID file");
  fs.Bool(&TraceLogging, "trace-logging", false, "Enable trace logging");
  fs.Bool(&NoDaemon, "no-daemon", false, "submit metrics once and exit the program");
  fs.Duration(&CollectInterval, "collect", 10s, "cgroup stats collecting interval");
  fs.Duration(&SaveInterval, "save", 1h, "cgroup stats saving interval");
  fs.Duration(&ReportInterval, "report", 24h, "cgroup stats reporting interval");
  fs.Duration(&IncidentSubmitPeriod, "submit", 1min, "incident submit period");
  fs.Duration(&GraceInterval, "grace", 1min,
              "duration to wait after reporting before exiting the program. has no effect if no-daemon is not set");
  return fs.Parse(args);
}

std::string ProgramName(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  // A path without a slash is returned whole; "/usr/sbin/eventrelay//" has lost its trailing
  // slashes by now and gives "eventrelay".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace evr::config
