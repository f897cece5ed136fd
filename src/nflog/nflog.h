// NFLOG listener: the daemon's receiving end of one kernel NFLOG group.
// New opens the netlink socket, or takes the one an earlier process kept in
// the socket store; Listen binds the group (or finds the taken socket bound
// to it) and configures it, starts the receiving thread (on which the
// callback runs, one packet at a time, with a batch end after every receive)
// and blocks until the stop signal, or until the receiving thread can no
// longer receive. A taken socket is read empty before and while it is
// configured; packets that the kernel delivers meanwhile are counted like any
// other, and so are packets queued in it for a group the configuration no
// longer names (that group is let go first). When Listen returns, the
// receiving thread has been joined and everything the kernel had logged
// before the stop has been read: a socket that is not kept is unbound from
// its group (which sends the kernel's pending batch), and for a kept one,
// which stays bound for the next process, the pending batch is waited for.
// Packets the kernel numbered but never delivered (its receive buffer was
// full) are counted as overruns, also across processes. A Listener listens
// once and is then discarded. Listen is called from one thread; Overruns()
// from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "core/batch_journal.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/result.h"
#include "core/signal.h"
#include "core/socket_store.h"
#include "nflog/batch.h"
#include "nflog/callback.h"
#include "nflog/packet.h"

namespace evr::nflog {

// Socket receive buffer requested after opening (the kernel doubles it for
// its bookkeeping): room for well over 200,000 logged packets, which is what
// a flood queues into a kept socket while the service manager waits to start
// the next process after a crash.
inline constexpr int kReceiveBufferBytes = 32 * 1024 * 1024;
// Environment setting that replaces kReceiveBufferBytes (bytes, > 0).
inline constexpr char kReceiveBufferEnv[] = "EVENTRELAY_NFLOG_RECEIVE_BUFFER";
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

  // Logged packets the kernel dropped because the receive buffer was full,
  // counted by this listener (also those dropped while no process read a
  // kept socket, once it is taken over).
  uint64_t Overruns() const { return overruns_.load(std::memory_order_relaxed); }
  // Whether the socket was taken from the store, bound to the group already.
  bool Resumed() const { return resumed_; }
  // Called by Listen once the group is bound and being read (before Listen
  // blocks); set before Listen.
  void OnListening(std::function<void()> fn) { on_listening_ = std::move(fn); }

 private:
  friend Result<std::unique_ptr<Listener>> New(uint32_t, uint16_t, uint32_t, uint32_t, Callback, const Signal&,
                                               Counters*, SocketStore&);
  Listener() = default;
  Error registerGroup();
  // Takes over a socket an earlier process kept: reads it, lets go of groups
  // it holds that are not ours, and sets resumed_ when it holds ours.
  Error takeOver();
  // Reads and counts what is queued for another group, then unbinds it.
  void releaseGroup(uint16_t group);
  // Binds the group on the socket; a group held by another socket is tried
  // again for a moment (a socket being released lets go of it).
  Error bindGroup();
  Error startReceiver();
  // How a request waits for its answer: until it comes or the stop signal
  // is raised, or at most one second (at the stop); never less than that.
  enum class Wait { kUntilStop, kBriefly };
  // Sends one configuration request for a group and reads until its answer
  // comes, handing the packets it meets on the way to the callback. Without
  // an answer the request goes out again (under a new number) every few
  // milliseconds: the answer is dropped when the buffer is full as it comes.
  Error request(bool withCommand, uint8_t command, bool withSettings, uint16_t group, Wait wait);
  // Hands the logged packets of one kernel datagram to the callback (those
  // of group, or of the datagram's own group when group is negative); true
  // when it held the answer to a request numbered from firstSeq to lastSeq
  // (its error code in *answer).
  bool deliver(const uint8_t* data, size_t n, uint32_t firstSeq, uint32_t lastSeq, int* answer, int group);
  // Reads what the socket holds without waiting, for at most limit.
  void drainAvailable(int group, std::chrono::milliseconds limit);
  // Reads for up to wait (the first receive waits, the rest do not).
  void readFor(int group, std::chrono::milliseconds wait);
  // Reads until the kernel's pending batch of the group has been sent.
  void awaitPendingBatch();
  // Reads what the socket holds (after the receiver ended).
  void drain();
  void receive(std::stop_token st);
  // Stops and joins the receiving thread, if started.
  void stopReceiver();
  void onError(const Error& err);
  void endBatch();
  // Counts the logged packets of a datagram in the receive buffer; with a
  // journal, the datagram stays there until every packet is counted.
  Error countDatagram(size_t n, SeqGaps* gaps, const std::function<void(const Attribute&)>& fn);
  // Counts what the datagram the process before was counting still holds.
  void countPending();
  uint8_t* recvBuffer();
  // Ends the receiving thread with err, which Listen then returns.
  void fail(Error err);
  // Counts the packets found missing since the last look.
  void reportLost();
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
  int receive_buffer_ = kReceiveBufferBytes;
  std::function<void()> on_listening_;
  int last_answer_ = 0;     // error code of the last answer (0: success)
  uint32_t port_ = 0;       // the handle's netlink port
  int wake_fd_ = -1;        // netlink socket whose message ends a blocked receive
  uint32_t wake_port_ = 0;  // its port
  Signal receiverDone_;     // raised by the receiving thread as it ends

  std::atomic<uint64_t> overruns_{0};
  // The group's sequence numbers (receiving thread, else Listen's thread).
  SeqGaps gaps_;
  // Where datagrams are received: the journal's buffer (memory that
  // outlives the process) when start-up installed one, else our own.
  BatchJournal* journal_ = nullptr;
  std::unique_ptr<uint8_t[]> own_buf_;
  uint64_t lost_reported_ = 0;  // gaps_.lost already counted as overruns
  std::chrono::steady_clock::time_point lost_logged_{};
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
// listening (optional) is called once the group is being read.
Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, SocketStore& store = ProcessSocketStore(),
                         std::function<void()> listening = {});
Error RunFirewallLogTask(uint16_t group, const PacketConsumers& packets, const PacketConsumers& outgoing,
                         const Signal& stop, Counters& counters, SocketStore& store = ProcessSocketStore(),
                         std::function<void()> listening = {});

}  // namespace evr::nflog
