/*
 * Starts a transient unit by calling systemd's manager and then pumping the same connection until
 * the matching JobRemoved signal turns up. The signal handler files results by job path in a
 * JobResults on the caller's stack, and the wait loop looks its own job up there. The order
 * matters: subscribe, call, read the job path from the reply, then wait. One deadline covers the
 * call and the wait, and small owner structs release the bus objects on every return.
 */
#include "scoperun/systemd_unit.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "logger/logger.h"

namespace evr::scoperun {

namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kObject[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitExists[] = "org.freedesktop.systemd1.UnitExists";

// Prefers the name and message the peer sent; without them r, a negative errno as sd-bus returns
// it, is negated, so -ETIMEDOUT is reported as ETIMEDOUT.
Error BusError(std::string_view what, int r, const sd_bus_error* e = nullptr) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    return Error::New(fmt::format("{}: {}: {}", what, e->name, e->message ? e->message : ""));
  }
  return Error::Errno(what, -r);
}

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

struct BusErr {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusErr() { sd_bus_error_free(&e); }
};

// Start-job results seen so far, by job object path.
struct JobResults {
  std::map<std::string, std::string> results;
};

// Stores every job's result, since signals can be dispatched for other units' jobs too. The
// strings belong to the message, so the map keeps copies. Returning 0 lets sd-bus go on to other
// handlers.
int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0 && job && result) {
    static_cast<JobResults*>(userdata)->results[job] = result;
  }
  return 0;
}

// Appends one (sv) struct, with the variant's signature chosen by the type p.value holds.
// Containers must close in the reverse of the order they opened: array, variant, struct. A
// negative return leaves the message half built, and the caller must drop it.
int AppendProperty(sd_bus_message* m, const UnitProperty& p) {
  int r = sd_bus_message_open_container(m, 'r', "sv");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(m, "s", p.name.c_str())) < 0) return r;
  if (const bool* b = std::get_if<bool>(&p.value)) {
    // sd-bus reads a "b" argument as an int from the variable arguments, hence the cast.
    r = sd_bus_message_append(m, "v", "b", static_cast<int>(*b));
  } else if (const std::string* s = std::get_if<std::string>(&p.value)) {
    r = sd_bus_message_append(m, "v", "s", s->c_str());
  } else if (const auto* pids = std::get_if<std::vector<uint32_t>>(&p.value)) {
    if ((r = sd_bus_message_open_container(m, 'v', "au")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "u")) < 0) return r;
    for (uint32_t pid : *pids) {
      if ((r = sd_bus_message_append(m, "u", pid)) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    r = sd_bus_message_close_container(m);
  } else {
    const auto& list = std::get<std::vector<std::string>>(p.value);
    if ((r = sd_bus_message_open_container(m, 'v', "as")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0) return r;
    for (const auto& s : list) {
      if ((r = sd_bus_message_append(m, "s", s.c_str())) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    r = sd_bus_message_close_container(m);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// Never returns 0, which sd_bus_call takes as its default timeout rather than no time. A negative
// remainder must not be cast either: -1 would become the largest uint64_t, an endless wait.
uint64_t Usec(Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<uint64_t>(us) : 1;
}

// A failure here is only logged, so the caller still returns the error of the start itself.
void ResetFailedUnit(sd_bus* bus, const std::string& name) {
  BusErr err;
  int r = sd_bus_call_method(bus, kService, kObject, kManager, "ResetFailedUnit", &err.e, nullptr, "s",
                             name.c_str());
  if (r < 0) {
    logger::S().Warnf("failed to reset failed state of unit {}: {}", name, BusError("ResetFailedUnit", r, &err.e));
  }
}

}  // namespace

Error BusUnitStarter::StartTransientUnit(const std::string& name, const std::vector<UnitProperty>& properties,
                                         Duration wait) {
  // Time used by the call comes off the wait: with 30 s in all, a reply after 4 s leaves 26 s for
  // the job.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left = [&] { return std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()); };

  Bus bus;
  int r = sd_bus_open_system(&bus.bus);
  if (r < 0) return BusError("failed to connect to the system bus", r);

  // Subscribe before starting, so a result that comes back ahead of the
  // method's reply is not missed.
  JobResults jobs;
  sd_bus_slot* slot = nullptr;
  // The slot keeps the handler attached with a pointer to jobs, so each later return path drops it
  // before jobs is destroyed.
  r = sd_bus_match_signal(bus.bus, &slot, kService, kObject, kManager, "JobRemoved", OnJobRemoved, &jobs);
  if (r < 0) return BusError("failed to subscribe to JobRemoved", r);

  Message call;
  r = sd_bus_message_new_method_call(bus.bus, &call.m, kService, kObject, kManager, "StartTransientUnit");
  if (r >= 0) r = sd_bus_message_append(call.m, "ss", name.c_str(), "replace");
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "(sv)");
  // The first failure stays in r and skips the remaining steps, so one check after the last append
  // covers them all.
  for (size_t i = 0; r >= 0 && i < properties.size(); ++i) r = AppendProperty(call.m, properties[i]);
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  // The method's signature ends with an array of auxiliary units; a count of 0 sends it empty.
  if (r >= 0) r = sd_bus_message_append(call.m, "a(sa(sv))", 0);
  if (r < 0) {
    sd_bus_slot_unref(slot);
    return BusError("failed to build StartTransientUnit call", r);
  }

  BusErr err;
  Message reply;
  r = sd_bus_call(bus.bus, call.m, Usec(left()), &err.e, &reply.m);
  if (r < 0) {
    sd_bus_slot_unref(slot);
    if (sd_bus_error_has_name(&err.e, kUnitExists)) return Error();
    if (r == -ETIMEDOUT) {
      ResetFailedUnit(bus.bus, name);
      return Error::New(fmt::format("timed out waiting for the start of unit {}", name), ErrorKind::kTimeout);
    }
    return BusError("failed to start transient unit", r, &err.e);
  }
  const char* job_path = nullptr;
  r = sd_bus_message_read(reply.m, "o", &job_path);
  if (r < 0 || job_path == nullptr) {
    sd_bus_slot_unref(slot);
    return BusError("failed to read the start job", r);
  }
  const std::string job = job_path;

  std::string result;
  bool got = false;
  // Each sd_bus_process call handles at most one queued message, so the map is checked again after
  // each. The deadline is tested only once the queue is empty, so a result already received is not
  // lost to a timeout.
  for (;;) {
    if (auto it = jobs.results.find(job); it != jobs.results.end()) {
      result = it->second;
      got = true;
      break;
    }
    r = sd_bus_process(bus.bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (left() <= Duration::zero()) break;
    r = sd_bus_wait(bus.bus, Usec(left()));
    // An interrupted wait goes round again, and sd_bus_process then overwrites r.
    if (r < 0 && r != -EINTR) break;
  }
  sd_bus_slot_unref(slot);
  if (got && result == "done") return Error();

  ResetFailedUnit(bus.bus, name);
  if (!got) {
    // Without a result, a negative r means the bus failed; at the deadline r is 0, left by
    // sd_bus_process, and the timeout below is returned.
    if (r < 0) return BusError(fmt::format("failed waiting for the start of unit {}", name), r);
    return Error::New(fmt::format("timed out waiting for the start of unit {}", name), ErrorKind::kTimeout);
  }
  return Error::New(fmt::format("error creating systemd unit `{}`: got `{}`", name, result));
}

}  // namespace evr::scoperun
