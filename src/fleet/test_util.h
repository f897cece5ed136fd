// Test peers: real nats-server processes with JetStream on loopback, alone or
// as a cluster, each with a storage directory of its own; stopped (SIGKILL)
// and their directories removed on every way out. For tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "fgw/test_util.h"

extern char** environ;

namespace evr::fleet::testing {

inline constexpr char kServerBin[] = "/usr/sbin/nats-server";

// A loopback TCP port nobody listens on right now.
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

inline bool Listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// One server. extra is appended to its configuration file as it stands.
class NatsServer {
 public:
  NatsServer(std::string dir, std::string name, std::string extra = "")
      : dir_(std::move(dir)), name_(std::move(name)), extra_(std::move(extra)), port_(FreePort()) {
    std::filesystem::create_directories(dir_ + "/store");
  }
  ~NatsServer() { Kill(); }

  // The cluster block, when the server is one of several.
  void SetCluster(int cluster_port, const std::vector<int>& route_ports) {
    cluster_port_ = cluster_port;
    routes_ = route_ports;
  }
  void SetJetStream(bool on) { jetstream_ = on; }

  // Starts the process (again, with the same port and storage after Kill);
  // true once it accepts connections.
  bool Start() {
    {
      std::ofstream c(dir_ + "/server.conf");
      c << "server_name: " << name_ << "\nlisten: 127.0.0.1:" << port_ << "\n";
      if (jetstream_) c << "jetstream { store_dir: \"" << dir_ << "/store\" }\n";
      if (cluster_port_ > 0) {
        c << "cluster {\n  name: evrtest\n  listen: 127.0.0.1:" << cluster_port_ << "\n  routes [\n";
        for (int r : routes_) c << "    nats-route://127.0.0.1:" << r << "\n";
        c << "  ]\n}\n";
      }
      c << extra_ << "\n";
    }
    const std::string conf = dir_ + "/server.conf", log = dir_ + "/server.log";
    const char* argv[] = {kServerBin, "-c", conf.c_str(), "-l", log.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return false;
    }
    return WaitFor([&] { return Listening(port_); }, std::chrono::seconds(20));
  }
  void Kill() { Signal(SIGKILL); }
  // Sends sig; SIGKILL and SIGTERM also reap the process.
  void Signal(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL || sig == SIGTERM) {
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  const std::string dir_, name_, extra_;
  const int port_;
  int cluster_port_ = 0;
  std::vector<int> routes_;
  bool jetstream_ = true;
  pid_t pid_ = -1;
};

// A temporary directory removed with everything below it.
using fgw::testing::TempDir;

// n servers routed to each other.
class NatsCluster {
 public:
  // extra(i), when given, is appended to server i's configuration.
  NatsCluster(const std::string& dir, int n, std::function<std::string(int)> extra = nullptr) {
    std::vector<int> cports;
    for (int i = 0; i < n; ++i) cports.push_back(FreePort());
    for (int i = 0; i < n; ++i) {
      servers_.push_back(std::make_unique<NatsServer>(dir + "/n" + std::to_string(i), "n" + std::to_string(i),
                                                      extra ? extra(i) : std::string()));
      std::vector<int> routes;
      for (int j = 0; j < n; ++j) {
        if (j != i) routes.push_back(cports[j]);
      }
      servers_.back()->SetCluster(cports[i], routes);
    }
  }
  bool Start() {
    for (auto& s : servers_) {
      if (!s->Start()) return false;
    }
    return true;
  }
  NatsServer& operator[](size_t i) { return *servers_[i]; }
  size_t size() const { return servers_.size(); }
  std::string URLs() const {
    std::string out;
    for (const auto& s : servers_) out += (out.empty() ? "" : ",") + s->URL();
    return out;
  }

 private:
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

// The client connections a server holds now, from its monitoring page
// (http: host:port in its configuration); -1 when the page cannot be read.
inline int ClientConnections(int http_port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(http_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string page;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /varz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) page.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  const size_t at = page.find("\"connections\":");
  if (at == std::string::npos) return -1;
  return std::atoi(page.c_str() + at + 14);
}

// Sets the comma-separated server list (natsOptions_SetURL takes one URL).
inline natsStatus SetServerList(natsOptions* o, const std::string& urls) {
  std::vector<std::string> list;
  size_t start = 0;
  while (true) {
    size_t comma = urls.find(',', start);
    list.push_back(urls.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<const char*> ptrs;
  for (const auto& u : list) ptrs.push_back(u.c_str());
  return natsOptions_SetServers(o, ptrs.data(), static_cast<int>(ptrs.size()));
}

// Whether JetStream at urls answers stream requests (a cluster has elected
// its meta leader): the answer for a stream that does not exist is "not found".
inline bool JetStreamReady(const std::string& urls) {
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool ready = false;
  if (natsOptions_Create(&o) == NATS_OK && SetServerList(o, urls) == NATS_OK &&
      natsOptions_SetTimeout(o, 1000) == NATS_OK && natsConnection_Connect(&nc, o) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 1000;
    natsStatus s = js_GetStreamInfo(&si, js, "EVR_PROBE_NONE", &jo, &jerr);
    ready = s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr;
    if (si != nullptr) jsStreamInfo_Destroy(si);
  }
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) natsConnection_Destroy(nc);
  if (o != nullptr) natsOptions_Destroy(o);
  return ready;
}

// Creates a stream the way an operator would, with the given limits.
inline bool AddStream(const std::string& urls, const std::string& name, const std::string& subject,
                      int64_t max_msgs = -1, int32_t max_msg_size = -1, int64_t replicas = 1) {
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool ok = false;
  if (natsOptions_Create(&o) == NATS_OK && SetServerList(o, urls) == NATS_OK &&
      natsConnection_Connect(&nc, o) == NATS_OK && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subj[] = {subject.c_str()};
    cfg.Name = name.c_str();
    cfg.Subjects = subj;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.MaxMsgs = max_msgs;
    cfg.MaxMsgSize = max_msg_size;
    cfg.Discard = js_DiscardNew;
    cfg.Replicas = replicas;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    ok = js_AddStream(&si, js, &cfg, nullptr, &jerr) == NATS_OK;
    if (si != nullptr) jsStreamInfo_Destroy(si);
  }
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) natsConnection_Destroy(nc);
  if (o != nullptr) natsOptions_Destroy(o);
  return ok;
}

}  // namespace evr::fleet::testing
