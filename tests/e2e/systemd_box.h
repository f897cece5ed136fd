// A throw-away systemd box for whole-system tests: the machine's own systemd
// as PID 1 in private namespaces (systemd_box.sh), the built service installed
// into it below a sandbox root (box_service.sh), and commands run inside. The
// box is powered off and its cgroups removed on every way out: by Close() or
// the destructor, and by the box script itself when this process dies (its
// standard input, a pipe only this process holds, then ends). Main test
// thread only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace evr::e2e {

class SystemdBox {
 public:
  enum class Mode { kHybrid, kUnified };
  static const char* ModeName(Mode m) { return m == Mode::kHybrid ? "hybrid" : "unified"; }

  SystemdBox() = default;
  SystemdBox(const SystemdBox&) = delete;
  SystemdBox& operator=(const SystemdBox&) = delete;
  ~SystemdBox() { (void)Close(); }

  // Boots the box. "" once it runs; "skip: <why>" when this machine cannot
  // boot one; otherwise what failed. With writable_root the box's root is an
  // overlay of the host's whose changes are the box's own (packages can be
  // installed in it); otherwise it is the host's, read-only.
  std::string Boot(Mode mode, bool writable_root = false) {
    char tmpl[] = "/tmp/evr-box-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "cannot make a temp dir";
    dir_ = tmpl;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/holder.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string script = EVR_E2E_DIR "/systemd_box.sh";
    std::string m = ModeName(mode);
    std::vector<char*> argv = {const_cast<char*>("/bin/bash"), script.data(), const_cast<char*>("hold"), dir_.data(),
                               m.data(), const_cast<char*>(writable_root ? "overlay" : "ro"), nullptr};
    int rc = posix_spawn(&holder_, "/bin/bash", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      holder_ = -1;
      return "cannot start systemd_box.sh";
    }
    std::string line = ReadLine(std::chrono::seconds(90));
    if (line.rfind("running ", 0) == 0) {
      std::istringstream f(line.substr(8));
      f >> init_ >> inside_;
      return init_ > 0 ? "" : "unexpected answer from systemd_box.sh: " + line;
    }
    std::string err = ReadFile(dir_ + "/holder.err");
    (void)Close();
    if (line.rfind("skip: ", 0) == 0) return line;
    return "the box did not boot: " + (line.empty() ? std::string("no answer") : line) + " " + err;
  }

  // Powers the box off. "" when it went down and the host is as before (its
  // root writable, the box's cgroups gone); otherwise what was found.
  std::string Close() {
    if (holder_ <= 0) return "";
    std::vector<std::string> cgdirs;
    {
      std::istringstream in(ReadFile(dir_ + "/cgdirs"));
      for (std::string l; std::getline(in, l);) cgdirs.push_back(l);
    }
    close(in_);
    in_ = -1;
    std::string rest;
    for (std::string l; !(l = ReadLine(std::chrono::seconds(60))).empty();) rest += l + "\n";
    int st = 0;
    if (waitpid(holder_, &st, WNOHANG) == 0) {
      ::kill(holder_, SIGTERM);  // the script's own handler powers the box off
      waitpid(holder_, &st, 0);
    }
    holder_ = -1;
    close(out_);
    out_ = -1;
    std::string problems;
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && init_ > 0)) {
      problems += "systemd_box.sh: " + ReadFile(dir_ + "/holder.err") + rest;
    }
    struct statvfs sv {};
    if (statvfs("/", &sv) == 0 && (sv.f_flag & ST_RDONLY) != 0) problems += "the host's root is read-only; ";
    for (const auto& d : cgdirs) {
      if (std::filesystem::exists(d)) problems += "cgroup left behind: " + d + "; ";
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    init_ = -1;
    return problems;
  }

  // Installs the built service into the box with the daemon's arguments
  // (box_service.sh run on build_dir: the programs and the packaged unit
  // below the sandbox root dir()/root), the suite's config with error
  // reporting as given, and the forwarder's spool directory when asked.
  // "" when done, else what went wrong.
  std::string InstallService(const std::string& e2e_dir, const std::string& build_dir,
                             const std::vector<std::string>& args, bool spool, bool reporting) const {
    std::string cmd = "/bin/bash " + e2e_dir + "/box_service.sh " + build_dir + " " + dir_ + " " + std::to_string(init_);
    for (const auto& a : args) cmd += " " + a;
    std::string out;
    if (Sh(cmd, &out) != 0) return "box_service.sh: " + out;
    WriteFile(dir_ + "/root/etc/sysconfig/castellan/castellan-merged.config",
              std::string("ERROR_REPORTING:\n  enable: ") + (reporting ? "true" : "false") + "\n");
    if (spool) std::filesystem::create_directories(dir_ + "/root/var/castellan/gw.dir");
    return "";
  }
  // A drop-in of the installed eventrelay.service, then a reload of the units.
  std::string DropIn(const std::string& name, const std::string& text) const {
    WriteFile(dir_ + "/units/eventrelay.service.d/" + name + ".conf", text);
    return Exec({"systemctl", "daemon-reload"}) == 0 ? "" : "daemon-reload failed";
  }

  pid_t init() const { return init_; }
  // The box's directory on the host, and a path below it as seen inside.
  const std::string& dir() const { return dir_; }
  std::string Inside(const std::string& rel) const { return inside_ + "/" + rel; }

  // Runs argv in the box's namespaces (nsenter: some of this process's
  // cgroups stay); exit status, standard output and error in out.
  int Exec(const std::vector<std::string>& argv, std::string* out = nullptr,
           std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t", std::to_string(init_), "-a"};
    full.insert(full.end(), argv.begin(), argv.end());
    Process p(full, {});
    int status = p.Wait(timeout);
    if (out) *out = p.Stdout() + p.Stderr();
    return status;
  }
  // Runs argv as a transient service of the box's manager, so it is fully
  // inside the box, with env added; its exit status, and its standard output
  // and error apart.
  int Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, std::string* out,
          std::string* err, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::vector<std::string> full = {"/usr/bin/nsenter", "-t",     std::to_string(init_), "-a", "systemd-run",
                                     "--wait",           "--pipe", "--quiet",            "--collect"};
    for (const auto& [k, v] : env) {
      full.push_back("--setenv=" + k + "=" + v);
    }
    // The manager expands $NAME in a command line; "$$" stands for "$".
    for (std::string a : argv) {
      for (size_t at = a.find('$'); at != std::string::npos; at = a.find('$', at + 2)) a.insert(at, 1, '$');
      full.push_back(a);
    }
    Process p(full, {});
    int status = p.Wait(timeout);
    if (out) *out = p.Stdout();
    if (err) *err = p.Stderr();
    return status;
  }
  std::string Systemctl(const std::vector<std::string>& args, int* status = nullptr) const {
    std::vector<std::string> argv = {"systemctl", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = Exec(argv, &out);
    if (status) *status = rc;
    return out;
  }
  // One property of a unit, without the line feed.
  std::string Show(const std::string& unit, const std::string& property) const {
    std::string v = Systemctl({"show", "-p", property, "--value", unit});
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // The box's journal of one unit (or of everything for ""), message texts,
  // with everything sent to the journal before this call: the journal takes
  // what processes write to it a moment later (it reads their streams and
  // datagrams in its own time), and "journalctl --sync" returns once it has
  // written all it was sent.
  std::string Journal(const std::string& unit = "") const {
    (void)Exec({"journalctl", "--sync"});
    std::vector<std::string> argv = {"journalctl", "--no-pager", "-o", "cat"};
    if (!unit.empty()) argv.insert(argv.end(), {"-u", unit});
    std::string out;
    Exec(argv, &out);
    return out;
  }

 private:
  // One line from the script's standard output, without its line feed; ""
  // at its end or after timeout.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  std::string dir_, inside_;
  pid_t holder_ = -1;
  pid_t init_ = -1;
  int in_ = -1, out_ = -1;
};

// Puts the calling thread into the box's network namespace for its scope, so
// sockets made meanwhile (a test server) belong to the box's network.
class InBoxNetwork {
 public:
  explicit InBoxNetwork(pid_t init) {
    orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/proc/" + std::to_string(init) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~InBoxNetwork() {
    if (ok_) setns(orig_, CLONE_NEWNET);
    if (orig_ >= 0) close(orig_);
  }
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

// A test fixture with a hybrid box booted for each test and the packaged
// service installed on demand. Skips where this machine or build cannot boot
// a box.
class ServiceInBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(EVR_SANITIZED)
    GTEST_SKIP() << "the packaged unit's system-call filter refuses the sanitizer runtimes; box tests run in the "
                    "plain build";
#endif
    if (!IsRoot()) GTEST_SKIP() << "needs root to boot a systemd box";
    std::string why = box_.Boot(SystemdBox::Mode::kHybrid);
    if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
    ASSERT_EQ(why, "");
  }
  void TearDown() override { EXPECT_EQ(box_.Close(), ""); }

  // Installs the service (spool on, error reporting off) with args and the
  // rules file rules.
  void InstallWithRules(const std::vector<std::string>& args, const std::string& rules) {
    ASSERT_EQ(box_.InstallService(EVR_E2E_DIR, EVR_BUILD_DIR, args, /*spool=*/true, /*reporting=*/false), "");
    WriteFile(Sb("/etc/castellan/eventrelay.conf"), rules);
  }
  // A path of the sandbox root, as this process sees it and as the box does.
  std::string Sb(const std::string& abs) const { return box_.dir() + "/root" + abs; }
  std::string SbIn(const std::string& abs) const { return box_.Inside("root" + abs); }
  std::string Log() const { return ReadFile(Sb("/var/log/castellan/castellan-eventrelay/log.rotate")); }

  SystemdBox box_;
};

}  // namespace evr::e2e
