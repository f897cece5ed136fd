// Test helpers for real cgroup hierarchies: a busy child process and group
// directories made (and removed) by the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace evr::cgroups_collector::testing {

// A child process that spins on the CPU until destroyed.
class BusyChild {
 public:
  BusyChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      volatile unsigned long x = 0;
      for (;;) x = x + 1;
    }
  }
  ~BusyChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Directories created in order and removed in reverse (after their processes
// have gone); cgroup directories can only be removed with rmdir.
class CgroupDirs {
 public:
  ~CgroupDirs() { RemoveAll(); }
  bool Make(const std::string& dir) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) return true;
    if (!std::filesystem::create_directory(dir, ec)) return false;
    made_.push_back(dir);
    return true;
  }
  void RemoveAll() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      for (int i = 0; i < 50 && ::rmdir(it->c_str()) != 0 && errno == EBUSY; ++i) ::usleep(20000);
    }
    made_.clear();
  }

 private:
  std::vector<std::string> made_;
};

// Clock ticks (user + system) a process has used, from /proc/<pid>/stat.
inline long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = all.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(all.substr(p + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// Waits (at most 10 s) until pid has used n more clock ticks of CPU, so a
// loaded machine still gives the busy process measurable time.
inline void WaitForCpuTicks(pid_t pid, long n) {
  long start = CpuTicks(pid);
  for (int i = 0; i < 1000 && CpuTicks(pid) < start + n; ++i) ::usleep(10000);
}

inline bool MoveInto(const std::string& dir, pid_t pid) {
  std::ofstream f(dir + "/cgroup.procs");
  f << pid << "\n";
  f.flush();
  return static_cast<bool>(f);
}

// This process's path in a v1 hierarchy ("" for the root), from /proc/self/cgroup.
inline std::string OwnV1Path(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find(':');
    auto b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string ctrls = "," + line.substr(a + 1, b - a - 1) + ",";
    if (ctrls.find("," + controller + ",") != std::string::npos) {
      std::string p = line.substr(b + 1);
      return p == "/" ? "" : p;
    }
  }
  return "";
}

}  // namespace evr::cgroups_collector::testing
