// NFLOG listener: the daemon's receiving end of one kernel NFLOG group.
// New opens the netlink handle; Listen binds the group, starts the receiving
// thread (on which the callback runs, one packet at a time, with a batch end
// after every receive) and blocks until the stop signal, or until the
// receiving thread can no longer receive. At the stop signal the receiving
// thread counts every packet the kernel had logged to the group, then unbinds
// it. When Listen returns, the receiving thread has been joined and the handle
// closed: no callback runs afterwards.
// A Listener listens once and is then discarded. Listen is called from one
// thread; Overruns() from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/result.h"
#include "core/signal.h"
#include "nflog/callback.h"
#include "nflog/packet.h"

struct nflog_handle;
struct nflog_g_handle;
struct nflog_data;
struct nfgenmsg;

namespace evr::nflog {

// Socket receive buffer requested after opening (4 MiB).
inline constexpr int kReceiveBufferBytes = 4194304;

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

  // Receive buffer overruns (ENOBUFS) seen so far.
  uint64_t Overruns() const { return overruns_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::unique_ptr<Listener>> New(uint32_t, uint16_t, uint32_t, uint32_t, Callback, const Signal&,
                                               Counters*);
  Listener() = default;
  Error registerGroup();
  void receive(std::stop_token st);
  void countBatch(const char* data, size_t n);
  // Unbinds the group and counts what that and the reads before it left in
  // the socket (receiving thread, at stop).
  void releaseGroup(char* buf);
  // Stops and joins the receiving thread, if started.
  void stopReceiver();
  void onError(const Error& err);
  void endBatch();
  // Ends the receiving thread with err, which Listen then returns.
  void fail(Error err);
  void closeHandle();
  static int hook(::nflog_g_handle* gh, ::nfgenmsg* msg, ::nflog_data* nfd, void* self);

  // constant after construction
  nflog_handle* nf_ = nullptr;
  nflog_g_handle* gh_ = nullptr;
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
  Signal failed_;         // raised by the receiving thread before it ends on an error
  Error receive_error_;   // written before failed_ is raised, read after
  std::jthread receiver_;
};

// Opens the NFLOG handle for the group with the given copy range (bytes),
// flush timeout (hundredths of a second) and queue threshold (packets); copy
// mode is "copy packet", no flags. The callback runs on the receiving thread.
// counters (optional) gets the kernel overruns and must outlive the listener.
Result<std::unique_ptr<Listener>> New(uint32_t copyRange, uint16_t group, uint32_t flushTimeout, uint32_t qthresh,
                                      Callback callback, const Signal& stop, Counters* counters = nullptr);

// The firewall-log task: routes the group's packets into the collector's
// tables until stop is raised. Counts into ProcessCounters() unless given.
Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop);
Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, Counters& counters);

}  // namespace evr::nflog
