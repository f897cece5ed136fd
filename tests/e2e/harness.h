// Helpers for whole-program tests: a sandbox EVENTRELAY_ROOT, starting the
// real binaries with a chosen environment, reading their log, and a datagram
// socket standing in for the service manager's notification socket.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace evr::e2e {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline bool IsRoot() { return geteuid() == 0; }

// How often what occurs in text (overlapping occurrences count).
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A temporary EVENTRELAY_ROOT, removed at the end of the test.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/evr-e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/var/run");
    std::filesystem::create_directories(root_ + "/var/castellan/gw.dir");
    WriteFile(root_ + "/etc/sysconfig/castellan/castellan-merged.config", "ERROR_REPORTING:\n  enable: false\n");
  }
  ~Sandbox() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& abs) const { return root_ + abs; }
  void Rules(const std::string& yaml) const { WriteFile(Path("/etc/castellan/eventrelay.conf"), yaml); }
  std::string Log() const { return ReadFile(Path("/var/log/castellan/castellan-eventrelay/log.rotate")); }

 private:
  std::string root_;
};

// A datagram socket bound at a path, standing in for NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) perror("bind notify");
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next state datagram within timeout, or "" when none came. The
  // descriptor-store messages (FDSTORE=1, FDSTOREREMOVE=1) are another
  // conversation: they are set aside in Stored() (their descriptors are
  // dropped); so are status texts (STATUS=...), in Statuses().
  std::string Next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::string();
      std::string msg(buf, static_cast<size_t>(n));
      if (msg.rfind("STATUS=", 0) == 0) {
        statuses_.push_back(msg.substr(7));
        continue;
      }
      if (msg.rfind("FDSTORE", 0) != 0) return msg;
      stored_.push_back(std::move(msg));
    }
  }
  const std::vector<std::string>& Statuses() const { return statuses_; }
  // The descriptor-store messages Next passed over, in order.
  const std::vector<std::string>& Stored() const { return stored_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> stored_;
  std::vector<std::string> statuses_;
};

// A started program with its standard output and error kept in files.
class Process {
 public:
  // argv[0] is the program path; env entries are added to (or replace) the
  // current environment.
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/evr-e2e-outXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Exit status (128+N for a signal), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls cond every 20 ms until it holds or timeout passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace evr::e2e
