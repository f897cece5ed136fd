// NFLOG listener: the daemon's receiving end of one kernel NFLOG group.
// New opens the netlink socket, or takes the one an earlier process kept in
// the socket store; Listen binds the group (or checks that the taken socket
// is bound to it) and configures it, starts the receiving thread (on which
// the callback runs, one packet at a time, with a batch end after every
// receive) and blocks until the stop signal, or until the receiving thread
// can no longer receive. Packets that the kernel delivers while the group is
// being configured are counted like any other. When Listen returns, the
// receiving thread has been joined, the socket has been read empty and
// closed: no callback runs afterwards. A kept socket stays bound to its
// group (the store holds it for the next process); any other is unbound
// first, which flushes the kernel's pending batch into it. A Listener
// listens once and is then discarded. Listen is called from one thread;
// Overruns() from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/result.h"
#include "core/signal.h"
#include "core/socket_store.h"
#include "nflog/callback.h"
#include "nflog/packet.h"

namespace evr::nflog {

// Socket receive buffer requested after opening (4 MiB).
inline constexpr int kReceiveBufferBytes = 4194304;
// The name of the NFLOG socket in the socket store.
inline constexpr std::string_view kStoreName = "nflog";

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until the stop signal is raised and returns success then. Returns
  // an error when the receive buffer cannot be set or the group cannot be
  // bound and configured, and when the socket fails for good while listening
  // (so that the task is run again); the handle is closed on every way out.
  Error Listen();

  // Kernel messages (batches of logged packets) dropped because the receive
  // buffer was full, since this listener opened or took its socket.
  uint64_t Overruns() const { return overruns_.load(std::memory_order_relaxed); }
  // Whether the socket was taken from the store, bound to the group already.
  bool Resumed() const { return resumed_; }

 private:
  friend Result<std::unique_ptr<Listener>> New(uint32_t, uint16_t, uint32_t, uint32_t, Callback, const Signal&,
                                               Counters*, SocketStore&);
  Listener() = default;
  Error registerGroup();
  Error startReceiver();
  // Sends one configuration request for the group and reads until its answer
  // comes, handing the packets it meets on the way to the callback.
  Error request(bool withCommand, uint8_t command, bool withSettings);
  // Hands the logged packets of one kernel datagram to the callback; true
  // when it held the answer to request seq (its error code in *answer).
  bool deliver(const uint8_t* data, size_t n, uint32_t seq, int* answer);
  // Reads what the socket holds, without waiting (after the receiver ended).
  void drain();
  void receive(std::stop_token st);
  // Stops and joins the receiving thread, if started.
  void stopReceiver();
  void onError(const Error& err);
  void endBatch();
  // Ends the receiving thread with err, which Listen then returns.
  void fail(Error err);
  // Counts the kernel's drops on the socket since the last look.
  void updateDrops();
  void closeSocket();

  // constant after construction
  Fd fd_;
  bool taken_ = false;     // fd_ came from the store
  bool resumed_ = false;   // ... and was bound to the group
  bool kept_ = false;      // fd_ is in the store: leave it bound at the end
  SocketStore* store_ = nullptr;
  uint32_t seq_ = 0;
  uint64_t delivered_outside_loop_ = 0;  // packets counted by requests and the final drain
  uint32_t copy_range_ = 0;
  uint16_t group_ = 0;
  uint32_t flush_timeout_ = 0;
  uint32_t qthresh_ = 0;
  Callback cb_;
  const Signal* done_ = nullptr;
  Counters* counters_ = nullptr;
  uint32_t port_ = 0;       // the handle's netlink port
  int wake_fd_ = -1;        // netlink socket whose message ends a blocked receive
  uint32_t wake_port_ = 0;  // its port
  Signal receiverDone_;     // raised by the receiving thread as it ends

  std::atomic<uint64_t> overruns_{0};
  uint64_t drops_seen_ = 0;  // the socket's drop count at the last look (receiving thread, then Listen)
  std::chrono::steady_clock::time_point drops_looked_{};
  Signal failed_;         // raised by the receiving thread before it ends on an error
  Error receive_error_;   // written before failed_ is raised, read after
  std::jthread receiver_;
};

// Opens the NFLOG socket for the group with the given copy range (bytes),
// flush timeout (hundredths of a second) and queue threshold (packets); copy
// mode is "copy packet", no flags. A socket the store holds under kStoreName
// is taken instead, and kept there again once it listens. The callback runs
// on the receiving thread. counters (optional) gets the kernel overruns and
// must outlive the listener; so must the store.
Result<std::unique_ptr<Listener>> New(uint32_t copyRange, uint16_t group, uint32_t flushTimeout, uint32_t qthresh,
                                      Callback callback, const Signal& stop, Counters* counters = nullptr,
                                      SocketStore& store = ProcessSocketStore());

// The firewall-log task: routes the group's packets into the collector's
// tables until stop is raised. Counts into ProcessCounters() unless given.
Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, SocketStore& store = ProcessSocketStore());
Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, Counters& counters, SocketStore& store = ProcessSocketStore());

}  // namespace evr::nflog
