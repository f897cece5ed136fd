// Test-only: a small HTTP/1.1 server on 127.0.0.1 that records every request
// and answers with a configurable status and headers, or never answers.
// Owned by one test; its thread is joined on destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/child_process_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace evr::reporter::testing {

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
    // Returns once the thread runs its loop: a fork while a thread is still
    // being set up (allocator and sanitizer bookkeeping under their locks)
    // could leave the child with those locks held forever.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_; });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string DSN(const std::string& key = "pubkey", const std::string& project = "42") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
  }

  // What every following request is answered with.
  void Answer(int status, std::string extra_headers = "") {
    std::lock_guard lk(mu_);
    status_ = status;
    extra_headers_ = std::move(extra_headers);
  }
  // Accept connections but never send a byte back.
  void NeverAnswer() { silent_ = true; }
  // Answer 200 with a body without end (until the client gives up).
  void AnswerEndless() { endless_ = true; }

  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Waits until at least n requests arrived; returns whether they did.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void Loop() {
    {
      std::lock_guard lk(mu_);
      running_ = true;
    }
    cv_.notify_all();
    std::vector<int> held;  // connections kept open without an answer
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Request r;
      if (!ReadRequest(c, &r)) {
        ::close(c);
        continue;
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
      }
      cv_.notify_all();
      if (silent_) {
        held.push_back(c);
        continue;
      }
      if (endless_) {
        const std::string head = "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
        const std::string block(16384, ' ');
        bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (ok && !stop_) ok = ::send(c, block.data(), block.size(), MSG_NOSIGNAL) > 0;
        ::close(c);
        continue;
      }
      std::string resp;
      {
        std::lock_guard lk(mu_);
        resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n" +
               extra_headers_ + "\r\n{}";
      }
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  bool ReadRequest(int c, Request* r) {
    std::string buf;
    char tmp[8192];
    size_t header_end = std::string::npos;
    size_t want = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = buf.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        size_t line_end = buf.find("\r\n");
        std::string first = buf.substr(0, line_end);
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        r->method = first.substr(0, sp1);
        r->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end + 2;
        while (pos < header_end) {
          size_t e = buf.find("\r\n", pos);
          std::string line = buf.substr(pos, e - pos);
          pos = e + 2;
          size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          r->headers[name] = value;
        }
        want = r->headers.count("content-length") ? std::stoul(r->headers["content-length"]) : 0;
      }
      if (buf.size() >= header_end + 4 + want) {
        r->body = buf.substr(header_end + 4, want);
        return true;
      }
    }
    return false;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool running_ = false;  // guarded by mu_
  std::atomic<bool> silent_{false};
  std::atomic<bool> endless_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  int status_ = 200;               // guarded by mu_
  std::string extra_headers_;      // guarded by mu_
};

// Splits an envelope body into its lines (the trailing line feed ends the last).
inline std::vector<std::string> EnvelopeLines(const std::string& body) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) nl = body.size();
    lines.push_back(body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace evr::reporter::testing
