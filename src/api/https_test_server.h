// Test peer: the python HTTPS server of testdata/https_server.py on loopback
// with a certificate made for the run by openssl. For tests and benchmarks only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace evr::api::testing {

// The environment variable wins over the built-in default. With neither, the server script is
// looked up relative to the working directory.
inline std::string SourceDir() {
  if (const char* d = std::getenv("EVR_SOURCE_DIR")) return d;
#ifdef EVR_SOURCE_DIR_DEFAULT
  return EVR_SOURCE_DIR_DEFAULT;
#else
  return ".";
#endif
}

// Start creates a temporary directory with the certificate, key and event log, spawns the server
// and learns its port from the child's standard output. The accessors then read the log the child
// was given, and the destructor ends the child before deleting the directory.
class HttpsTestServer {
 public:
  // Returns null with why filled when the peer can't be started.
  static std::unique_ptr<HttpsTestServer> Start(std::string& why) {
    // Owned from the first step, so an early return below runs the destructor, which cleans up
    // whatever exists by then.
    auto s = std::unique_ptr<HttpsTestServer>(new HttpsTestServer());
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpsXXXXXX").string();
    s->dir_ = ::mkdtemp(tmpl.data());
    s->log_ = s->dir_ + "/events.jsonl";
    // The address is also given as an IP subject alternative name, which clients that verify the
    // host compare with 127.0.0.1. The certificate is self-signed, so CAFile can hand out the same
    // file as the trust anchor.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                      s->dir_ + "/key.pem -out " + s->dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why = "openssl could not make a test certificate";
      return nullptr;
    }
    int out[2];
    // Close-on-exec keeps both original ends out of the server; the duplicate on descriptor 1 does
    // not inherit the flag. The parent closes its write end after the spawn, so a child that dies
    // early shows up as end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      why = "pipe";
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = SourceDir() + "/src/api/testdata/https_server.py";
    std::string cert = s->dir_ + "/cert.pem", key = s->dir_ + "/key.pem";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(), s->log_.c_str(), nullptr};
    int rc = ::posix_spawn(&s->pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      why = "cannot start /usr/bin/python3";
      // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling an
      // unrelated process.
      s->pid_ = -1;
      return nullptr;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, so reading goes on until the newline. The 10 s limit applies
    // to each wait, not to the whole loop.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // atoi gives 0 for empty or non-numeric text, which the check below treats as a failed start.
    s->port_ = std::atoi(line.c_str());
    if (s->port_ <= 0) {
      why = "the python HTTPS server did not start";
      return nullptr;
    }
    return s;
  }

  ~HttpsTestServer() {
    // Waiting after the signal reaps the child and makes sure it has ended before its directory is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Origin plus an optional first path segment choosing the answer.
  std::string URL(const std::string& segment = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + (segment.empty() ? "" : "/" + segment);
  }
  std::string CAFile() const { return dir_ + "/cert.pem"; }

  // Reads the whole log again on each call, so the result covers what was written up to then. A
  // log that can't be opened gives an empty list; a line that is not JSON makes parse throw.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    for (auto& e : Events()) {
      if (e["event"] == "req") out.push_back(e);
    }
    return out;
  }
  size_t Connections() const {
    size_t n = 0;
    // Each comparison adds 0 or 1. Fewer connections than Requests() entries shows that
    // connections were reused.
    for (auto& e : Events()) n += e["event"] == "conn";
    return n;
  }

 private:
  HttpsTestServer() = default;
  std::string dir_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace evr::api::testing
