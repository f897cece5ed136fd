// Blocked-request socket: the unix datagram socket on which the request
// filter reports each blocked request, the parser of those datagrams, and the
// distributor that reads them and puts each Request into the queue of the
// rule watching its IP list.
// Threads: one reader thread per distributor (started by Listen); Close may be
// called from any other thread, also while the reader waits in a read.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/signal.h"
#include "core/socket_store.h"
#include "reqwarden/request.h"

namespace evr::reqwarden {

inline constexpr std::string_view kSocketPath = "/var/run/castellan-reqwarden-eventrelay.socket";
inline constexpr std::string_view kSocketOwner = "castellan-reqwarden";
inline constexpr mode_t kSocketMode = 0755;
inline constexpr size_t kReadBufferBytes = 4096;
inline constexpr std::string_view kMarker = "evlog: ";
inline constexpr std::string_view kNoList = "-";
// How long the blocked-request task, at stop, lets its reader hand on the
// datagrams already queued in the socket while a rule's queue is full.
inline constexpr auto kStopDrainLimit = std::chrono::seconds(5);
// The name of the blocked-request socket in the socket store.
inline constexpr std::string_view kStoreName = "reqwarden";

// An owned socket descriptor (move-only; closed on destruction).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  Error Close();

 private:
  int fd_ = -1;
};

// Removes any file at path, binds a unix datagram socket there, sets the
// file's mode, and (unless owner is empty) gives the file to that user and
// the user's primary group.
Result<Socket> SetupSocket(const std::string& path, const std::string& owner, mode_t mode);

// Parses "address|list|time[|anything...]" (the text after the marker).
// An address that does not parse gives an empty IP and no error.
Result<Request> ParseRequest(std::string_view text);

// Datagrams dropped because their sender (the credentials the kernel gives
// with each one) is neither the socket's owner nor root: a descriptor of the
// socket handed to another user does not make that user a sender. For the
// metrics page.
std::atomic<uint64_t>& ForeignDatagrams();
// How often, at most, the drops are logged (with their count since the last
// line); the first one at once.
inline constexpr auto kForeignLogEvery = std::chrono::minutes(1);

class RequestDistributor {
 public:
  ~RequestDistributor();  // closes if still open
  RequestDistributor(const RequestDistributor&) = delete;
  RequestDistributor& operator=(const RequestDistributor&) = delete;

  // Starts the reader thread and returns at once. Call once; after Close it
  // does nothing. Fails when the thread cannot be started.
  Error Listen();
  // Stops the reader (also one waiting in a read or on a full queue), waits
  // for it and closes the socket. Safe to call concurrently with Listen and
  // more than once.
  Error Close();
  // Stops reading but hands on what the socket holds: the reader reads until
  // the socket is empty, puts each request into its queue (waiting while the
  // queue is full) and ends. With shut, the socket is first shut for reading,
  // so that it refuses new datagrams at the sender and the reading has an
  // end; a socket kept for the next process must stay open (the shut would
  // hold for that process too): then what arrives meanwhile may be read as
  // well. After limit the reader is stopped as by Close, and the requests it
  // could not hand on are logged; what a kept socket still holds then waits
  // for the next process. Then as Close. Call from the thread that would
  // call Close.
  Error Drain(std::chrono::milliseconds limit, bool shut = true);

 private:
  friend Result<std::unique_ptr<RequestDistributor>> NewRequestDistributor(Socket conn,
                                                                          const RequestConsumers& consumers,
                                                                          uid_t owner);
  RequestDistributor(Socket conn, const RequestConsumers& consumers, int wake_fd, uid_t owner);
  void process();
  // Reads what the socket still holds, after Drain shut it for reading.
  void drainQueued(char* buf, size_t size);
  // One datagram into buf without waiting: its length, or -1 with errno.
  // A datagram from a sender other than the owner or root is dropped
  // (counted, logged now and then) and reported as length 0.
  ssize_t receive(char* buf, size_t size);
  void dropForeign(uid_t uid, pid_t pid);
  // One datagram of n bytes read into buf.
  void handle(const char* buf, size_t n);
  // False when the request was meant for a queue but given up (Close).
  bool distribute(Request req);

  // constant after construction
  Socket conn_;
  const RequestConsumers& consumers_;
  int wake_fd_;  // eventfd written by Close
  const uid_t owner_;  // who may send, beside root

  Signal done_;       // stop reading (Close, Drain)
  Signal abandon_;    // stop waiting on full queues (Close, Drain after its limit)
  Signal readerEnded_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> shut_{false};  // Drain shut the socket for reading
  uint64_t givenUp_ = 0;  // reader thread only: requests not handed on after abandon_
  // reader thread only: foreign datagrams not yet logged, and when the last
  // line about them was
  uint64_t foreignUnlogged_ = 0;
  std::chrono::steady_clock::time_point foreignLogged_{};
  Mutex mu_;
  bool closed_ EVR_GUARDED_BY(mu_) = false;
  std::thread reader_ EVR_GUARDED_BY(mu_);  // 0 or 1 running reader
};

// The collector's table must outlive the distributor. Datagrams are taken
// from root and from owner only (the socket's owner; by default this
// process's own user): the socket is set to pass each sender's credentials.
// Fails when that cannot be set or the distributor's wake-up event cannot be
// made (no descriptor left, say).
Result<std::unique_ptr<RequestDistributor>> NewRequestDistributor(Socket conn, const RequestConsumers& consumers,
                                                                  uid_t owner = ::geteuid());

// Where the blocked-request task puts its socket.
struct SocketPlace {
  std::string path;
  std::string owner;  // empty: leave the owner as it is
  mode_t mode = kSocketMode;
};
// The environment variable naming another owner for the socket (sandboxed
// runs); unset, empty or blank means the default owner.
inline constexpr char kSocketOwnerEnv[] = "EVENTRELAY_REQWARDEN_OWNER";
// RootPath of the fixed socket path, 0755, owner "castellan-reqwarden" or
// the one kSocketOwnerEnv names.
SocketPlace DefaultSocketPlace();

// Checks that a socket an earlier process kept is the one place asks for: a
// unix datagram socket bound at its path, the file there a socket with its
// mode and (when named) its owner. The error says what differs.
Error CheckKeptSocket(int fd, const SocketPlace& place);

// The blocked-request task: sets up the socket (or takes the one the store
// kept, when it still fits place), keeps it in the store, calls raise_ready,
// and distributes requests until stop is raised; then removes the socket
// file, unless the store keeps the socket for the next process (datagrams
// sent meanwhile wait in it). Anything that fails on the way (the socket,
// the distributor's event, its threads) is returned, with nothing left
// running, so the task can be retried.
Error RunBlockedRequestTask(std::function<void()> raise_ready, const RequestConsumers& requests,
                            const Signal& stop);
Error RunBlockedRequestTask(const SocketPlace& place, std::function<void()> raise_ready,
                            const RequestConsumers& requests, const Signal& stop,
                            SocketStore& store = ProcessSocketStore());

}  // namespace evr::reqwarden
