/*
 * Counts submissions by outcome and turns the process's counters into a Prometheus page and a log
 * line. CountingSender passes each Send to the wrapped client and adds the outcome to a cell per
 * method, which ForEach later reads. DaemonMetrics binds rule names to their counters at
 * construction; Render then appends a page built from those, the sender's cells and the
 * process-wide counters of the other subsystems. LogCounters sums rules and methods into totals
 * instead. Other threads may count while values are being read, so a page is not a snapshot of one
 * instant.
 */
#include "eventrelay/metrics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cgroups_collector/counters.h"
#include "core/version.h"
#include "fgw/writer.h"
#include "fleet/counters.h"
#include "logger/logger.h"
#include "metrics/text.h"
#include "metrics/textfile.h"
#include "nflog/callback.h"
#include "reqwarden/reqwarden.h"
#include "stats/count_store.h"

namespace evr::eventrelay {

// Fills the map without taking mu_, which is fine because no other thread can hold this object
// until the constructor has returned.
CountingSender::CountingSender(api::Sender& inner) : inner_(inner) {
  for (const char* m : {api::kMethodEventRelayLog, api::kMethodServerStats, api::kMethodCgroupAccountingStats}) {
    cells_.emplace(m, std::make_unique<Cell>());
  }
}

// Finds the cell of a method, creating it on first use. The lock covers only the map: the returned
// reference outlives it because each cell sits behind its own unique_ptr and is never erased, so
// callers can add to its atomics unlocked.
CountingSender::Cell& CountingSender::For(const api::Method& method) {
  std::lock_guard lk(mu_);
  auto it = cells_.find(method);
  if (it == cells_.end()) it = cells_.emplace(method, std::make_unique<Cell>()).first;
  return *it->second;
}

// The wrapped client runs first and without mu_ held, so a slow submission blocks neither other
// senders nor a page being rendered. The outcome is counted only once it is known, so a call still
// in progress shows up in neither count.
Error CountingSender::Send(const api::Method& method, std::string_view payload_json) {
  Error err = inner_.Send(method, payload_json);
  Cell& c = For(method);
  (err ? c.failed : c.sent).fetch_add(1, std::memory_order_relaxed);
  return err;
}

// Counts into the same cells as the overload without delivery, so a method's totals cover both
// ways of sending.
Error CountingSender::Send(const api::Method& method, std::string_view payload_json, const api::Delivery& delivery) {
  Error err = inner_.Send(method, payload_json, delivery);
  Cell& c = For(method);
  (err ? c.failed : c.sent).fetch_add(1, std::memory_order_relaxed);
  return err;
}

// Copies names and numbers out while ForEach holds the lock, so the caller can work on the result
// without blocking Send.
std::map<std::string, CountingSender::Counts> CountingSender::Snapshot() const {
  std::map<std::string, Counts> out;
  ForEach([&](std::string_view m, Counts n) { out.emplace(std::string(m), n); });
  return out;
}

namespace {

// Keeps the fraction: 1500 ms after the epoch gives 1.5.
double UnixSeconds(SysTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Adds user and system time of the whole process, all threads included. For example, 1 s 250000 us
// of user time and 0 s 500000 us of system time give 1.25 + 0.5 = 1.75. A failed call yields 0
// rather than an error, so the page is still produced.
double CpuSeconds() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  const auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Resident set size from /proc/self/statm (its second field, in pages); 0
// when it can't be read.
uint64_t ResidentBytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  // One byte is held back for the terminator written below, since read adds none and strtoull
  // needs a terminated string.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  // Covers both a failed read (-1) and an empty one (0); past this point n is a valid index into
  // buf.
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  (void)std::strtoull(buf, &end, 10);
  // The first call only moves end past the first field; this one skips the blank and parses the
  // second. With "5000 1200 300" and 4096-byte pages the result is 1200 * 4096 = 4915200 bytes.
  const uint64_t pages = std::strtoull(end, nullptr, 10);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// Copies the rule names, so sources may go away afterwards, but keeps the sender as a bare pointer
// that Render follows on every call.
DaemonMetrics::DaemonMetrics(const Sources& sources) : sender_(sources.sender), started_(UnixSeconds(sources.started)) {
  // The same counters the listener's routing counts into (created here when
  // the listener has not started yet); looked up once, read lock-free after.
  nflog::Counters& c = nflog::ProcessCounters();
  // The flag is false for incoming and true for outgoing rules. It only selects the counters:
  // rules_ does not keep the direction, so samples carry the rule's name alone.
  for (const std::string& name : sources.incoming_rules) rules_.push_back({name, &c.Rule(false, name)});
  for (const std::string& name : sources.outgoing_rules) rules_.push_back({name, &c.Rule(true, name)});
  // Merges incoming and outgoing rules into one name order, so the samples come out in the same
  // order on every page.
  std::sort(rules_.begin(), rules_.end(), [](const Rule& a, const Rule& b) { return a.name < b.name; });
}

// Appends to out without clearing it, so a caller that reuses the string must empty it first.
// Changes no member, and the counters it reads are atomics or, for the sender, guarded by its
// lock.
void DaemonMetrics::Render(std::string& out) const {
  metrics::TextWriter w(out);
  // Relaxed loads are enough because each value stands alone: no sample is used to decide whether
  // another may be read. Two related counters can therefore be slightly out of step on one page.
  constexpr auto relaxed = std::memory_order_relaxed;

  w.Family("eventrelay_build_info", "Version of the running daemon; always 1.", "gauge");
  w.Sample("eventrelay_build_info", {{"version", kBuildVersion}}, uint64_t{1});
  w.Family("eventrelay_start_time_seconds", "Start time of the daemon in seconds since the Unix epoch.", "gauge");
  w.Sample("eventrelay_start_time_seconds", started_);
  w.Family("eventrelay_cpu_seconds_total", "User and system CPU time of the daemon in seconds.", "counter");
  w.Sample("eventrelay_cpu_seconds_total", CpuSeconds());
  w.Family("eventrelay_resident_memory_bytes", "Resident memory of the daemon in bytes.", "gauge");
  w.Sample("eventrelay_resident_memory_bytes", ResidentBytes());

  const nflog::Counters& nf = nflog::ProcessCounters();
  w.Family("eventrelay_nflog_overruns_total",
           "Logged packets the kernel dropped with the NFLOG socket's receive buffer full.",
           "counter");
  w.Sample("eventrelay_nflog_overruns_total", nf.Overruns.load(relaxed));
  w.Family("eventrelay_nflog_resumed_total",
           "Times this process took over an NFLOG socket kept by the one before it, still bound to the group.",
           "counter");
  w.Sample("eventrelay_nflog_resumed_total", nf.Resumed.load(relaxed));
  w.Family("eventrelay_nflog_unrouted_total", "Logged packets whose prefix names no rule, dropped.", "counter");
  w.Sample("eventrelay_nflog_unrouted_total", nf.Unrouted.load(relaxed));
  w.Family("eventrelay_nflog_no_payload_total",
           "Logged packets that came without their bytes (a logging rule that copies 0 bytes), dropped.", "counter");
  w.Sample("eventrelay_nflog_no_payload_total", nf.NoPayload.load(relaxed));
  w.Family("eventrelay_nflog_bad_version_total", "Logged packets that are neither IPv4 nor IPv6, dropped.", "counter");
  w.Sample("eventrelay_nflog_bad_version_total", nf.BadVersion.load(relaxed));
  w.Family("eventrelay_rule_packets_total", "Packets counted into the rule's table.", "counter");
  // The rules are walked once per family instead of once for both, because the text format wants
  // the samples of a family together under its header.
  for (const Rule& r : rules_) w.Sample("eventrelay_rule_packets_total", {{"rule", r.name}}, r.counters->Counted.load(relaxed));
  w.Family("eventrelay_rule_loopback_total", "Incoming packets of the rule from loopback sources, dropped.", "counter");
  for (const Rule& r : rules_) {
    w.Sample("eventrelay_rule_loopback_total", {{"rule", r.name}}, r.counters->Loopback.load(relaxed));
  }

  w.Family("eventrelay_submissions_total", "Payloads handed to the API client, by method and outcome.", "counter");
  // Without a sender the family's header is still written, just with no samples below it.
  if (sender_ != nullptr) {
    // The callback runs with the sender's mutex held, so it must not call Send, Snapshot or
    // ForEach on that sender: the mutex is not recursive and the thread would block on itself. The
    // method view is used only within the call.
    sender_->ForEach([&](std::string_view method, CountingSender::Counts n) {
      w.Sample("eventrelay_submissions_total", {{"method", method}, {"result", "sent"}}, n.sent);
      w.Sample("eventrelay_submissions_total", {{"method", method}, {"result", "failed"}}, n.failed);
    });
  }

  const fgw::WriterCounters& gw = fgw::ProcessCounters();
  w.Family("eventrelay_gateway_records_written_total", "Records appended to the spool's queue files.", "counter");
  w.Sample("eventrelay_gateway_records_written_total", gw.RecordsWritten.load(relaxed));
  w.Family("eventrelay_gateway_write_errors_total",
           "Failed writes to the spool: no queue file could be created or the append failed.", "counter");
  w.Sample("eventrelay_gateway_write_errors_total", gw.WriteErrors.load(relaxed));
  w.Family("eventrelay_gateway_records_kept", "Records held after a failed write, to be written once the spool takes them.",
           "gauge");
  w.Sample("eventrelay_gateway_records_kept", gw.Kept.load(relaxed));
  w.Family("eventrelay_gateway_kept_dropped_total",
           "Held records dropped, oldest first, to stay within the bound of what is held.", "counter");
  w.Sample("eventrelay_gateway_kept_dropped_total", gw.KeptDropped.load(relaxed));

  const stats::StoreCounters& st = stats::ProcessStoreCounters();
  w.Family("eventrelay_incident_lists_waiting",
           "Incident lists taken from the rules and kept in the count store until they are delivered.", "gauge");
  w.Sample("eventrelay_incident_lists_waiting", st.Pending.load(relaxed));
  w.Family("eventrelay_incident_lists_dropped_total",
           "Waiting incident lists dropped, oldest first, from a full count store journal.", "counter");
  w.Sample("eventrelay_incident_lists_dropped_total", st.DroppedEntries.load(relaxed));
  w.Family("eventrelay_count_store_takeovers_total",
           "Count stores this process took over from the process before it.", "counter");
  w.Sample("eventrelay_count_store_takeovers_total", st.TakenOver.load(relaxed));
  w.Family("eventrelay_count_store_lost_total",
           "Count stores left by an earlier process that failed their checks: what they held is lost.", "counter");
  w.Sample("eventrelay_count_store_lost_total", st.Lost.load(relaxed));
  w.Family("eventrelay_gateway_queue_full_drops_total",
           "Records refused because the spool writer's queue stayed full for the whole wait.", "counter");
  w.Sample("eventrelay_gateway_queue_full_drops_total", gw.QueueFullDrops.load(relaxed));

  const fleet::Counters& js = fleet::ProcessCounters();
  w.Family("eventrelay_nats_active", "1 when payloads are delivered into a NATS JetStream stream.", "gauge");
  w.Sample("eventrelay_nats_active", static_cast<uint64_t>(js.Active.load(relaxed)));
  w.Family("eventrelay_nats_connected", "1 while connected to a NATS server.", "gauge");
  w.Sample("eventrelay_nats_connected", static_cast<uint64_t>(js.Connected.load(relaxed)));
  w.Family("eventrelay_nats_published_total", "JetStream publishes of outbox payloads, resends included.", "counter");
  w.Sample("eventrelay_nats_published_total", js.Published.load(relaxed));
  w.Family("eventrelay_nats_acknowledged_total", "Payloads the stream acknowledged and the outbox let go.", "counter");
  w.Sample("eventrelay_nats_acknowledged_total", js.Acknowledged.load(relaxed));
  w.Family("eventrelay_nats_resent_total",
           "Publishes of a payload published before (after a failure, or left by an earlier process).", "counter");
  w.Sample("eventrelay_nats_resent_total", js.Resent.load(relaxed));
  w.Family("eventrelay_nats_duplicates_total", "Acknowledgements the stream flagged as a duplicate it already held.",
           "counter");
  w.Sample("eventrelay_nats_duplicates_total", js.Duplicates.load(relaxed));
  w.Family("eventrelay_nats_dropped_total", "Payloads dropped unacknowledged from a full outbox (oldest first).",
           "counter");
  w.Sample("eventrelay_nats_dropped_total", js.Dropped.load(relaxed));
  w.Family("eventrelay_nats_failures_total", "Failed connections, stream checks and publishes, by cause.", "counter");
  // The array index is the numeric value of the cause, so the order of Failures and of the Cause
  // enumerators must stay the same, or failures appear under another cause's label.
  for (size_t i = 0; i < js.Failures.size(); ++i) {
    w.Sample("eventrelay_nats_failures_total", {{"cause", fleet::CauseLabel(static_cast<fleet::Cause>(i))}},
             js.Failures[i].load(relaxed));
  }
  w.Family("eventrelay_nats_outbox_bytes", "Bytes of payloads in the outbox waiting for an acknowledgement.", "gauge");
  // The gauge is signed, and a negative value cast straight to unsigned would show as a huge
  // number: -1 would become 18446744073709551615. Clamping first turns it into 0.
  w.Sample("eventrelay_nats_outbox_bytes", static_cast<uint64_t>(std::max<int64_t>(0, js.OutboxBytes.load(relaxed))));
  w.Family("eventrelay_nats_outbox_payloads", "Payloads in the outbox waiting for an acknowledgement.", "gauge");
  w.Sample("eventrelay_nats_outbox_payloads",
           static_cast<uint64_t>(std::max<int64_t>(0, js.OutboxPayloads.load(relaxed))));
  w.Family("eventrelay_nats_outbox_oldest_age_seconds", "Age of the oldest payload in the outbox; 0 when empty.",
           "gauge");
  // Loaded once into a local, so the test for an empty outbox and the subtraction below work on
  // the same value even if the gauge changes meanwhile.
  const int64_t oldest = js.OutboxOldestMs.load(relaxed);
  const double now_s = UnixSeconds(std::chrono::system_clock::now());
  // The stored time is in milliseconds since the epoch and the clock in seconds, hence the
  // division: with oldest = 5000 and now_s = 12.5 the age is 7.5. The outer test keeps an empty
  // outbox from showing the whole time since the epoch as its age, and max hides a wall clock that
  // was set back.
  w.Sample("eventrelay_nats_outbox_oldest_age_seconds", oldest > 0 ? std::max(0.0, now_s - oldest / 1000.0) : 0.0);

  const cgroups_collector::AccountingCounters& acc = cgroups_collector::ProcessCounters();
  w.Family("eventrelay_accounting_passes_total", "Passes of the cgroup accounting worker, by kind.", "counter");
  w.Sample("eventrelay_accounting_passes_total", {{"pass", "collect"}}, acc.CollectPasses.load(relaxed));
  w.Sample("eventrelay_accounting_passes_total", {{"pass", "save"}}, acc.SavePasses.load(relaxed));
  w.Sample("eventrelay_accounting_passes_total", {{"pass", "report"}}, acc.ReportPasses.load(relaxed));
  w.Family("eventrelay_report_frames_total", "Run-time report connections, by outcome.", "counter");
  w.Sample("eventrelay_report_frames_total", {{"result", "recorded"}}, acc.FramesRecorded.load(relaxed));
  w.Sample("eventrelay_report_frames_total", {{"result", "malformed"}}, acc.FramesMalformed.load(relaxed));
  w.Sample("eventrelay_report_frames_total", {{"result", "failed"}}, acc.FramesFailed.load(relaxed));

  w.Family("eventrelay_reqwarden_foreign_datagrams_total",
           "Blocked-request datagrams dropped because neither the socket's owner nor root sent them.", "counter");
  w.Sample("eventrelay_reqwarden_foreign_datagrams_total", reqwarden::ForeignDatagrams().load(relaxed));
  w.Family("eventrelay_metrics_textfile_failures_total",
           "Writes of the metrics textfile that failed (the page is still served on the endpoint).", "counter");
  w.Sample("eventrelay_metrics_textfile_failures_total", metrics::TextfileFailures().load(relaxed));
}

// Reports totals since the counters began, not the change since the last line, because nothing
// here resets them. Per-rule and per-method detail is left to the page.
void LogCounters(const CountingSender& sender) {
  const nflog::Counters& c = nflog::ProcessCounters();
  uint64_t counted = 0;
  for (const auto& r : c.Snapshot()) counted += r.counted;
  uint64_t sent = 0, failed = 0;
  // Works on a copy, so the sender's lock is already released when the totals are added up and
  // logged.
  for (const auto& [m, n] : sender.Snapshot()) {
    sent += n.sent;
    failed += n.failed;
  }
  logger::S().Infow("counters", {logger::Uint("packets_counted", counted),
                                 logger::Uint("packets_unrouted", c.Unrouted.load()),
                                 logger::Uint("packets_without_payload", c.NoPayload.load()),
                                 logger::Uint("kernel_overruns", c.Overruns.load()),
                                 logger::Uint("nflog_resumed", c.Resumed.load()),
                                 logger::Uint("submissions_sent", sent), logger::Uint("submissions_failed", failed)});
}

}  // namespace evr::eventrelay
