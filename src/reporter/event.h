// Error reports as the service takes them: the event record callers fill,
// stack frames, ids and times, and the encoding of events and transactions
// as envelope items. Pure functions of their arguments (apart from fresh ids
// and the current stack); safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace evr::reporter {

// One stack frame; frames are kept oldest first (the faulting frame last).
struct Frame {
  std::string function;
  std::string filename;
  int lineno = 0;
  uintptr_t instruction_addr = 0;
};
// Frames of the calling thread's stack, oldest first, skipping `skip` innermost
// (the cheap form of QuickStack: the location is object+0xoffset).
std::vector<Frame> CurrentFrames(int skip = 0, int max_frames = 32);
// Frames parsed from the "function\n\tfile:line\n" stack text of evr::Fault,
// returned oldest first.
std::vector<Frame> ParseStackText(std::string_view stack);

// A value already encoded as JSON, under its key.
using JSONMembers = std::vector<std::pair<std::string, std::string>>;

struct Breadcrumb {
  SysTime timestamp;
  std::string category;
  std::string message;
  std::string level;  // "debug" | "info" | "warning" | "error" | "fatal"
  std::string type = "default";
  JSONMembers data;
};

struct User {
  std::string id, username, email, ip_address;
  bool Empty() const { return id.empty() && username.empty() && email.empty() && ip_address.empty(); }
};

struct ExceptionValue {
  std::string type;
  std::string value;
  std::string mechanism = "generic";
  bool handled = true;
  std::vector<Frame> frames;
};

// An event as the caller builds it; the client fills event_id, timestamp,
// platform and release, merges its scope tags and applies the before-send hook.
struct Event {
  std::string event_id;  // 32 lower-case hex; filled by Capture
  SysTime timestamp{};   // filled by Capture when left at the epoch
  std::string level = "error";
  std::string logger;
  std::string message;
  std::map<std::string, std::string> tags;
  JSONMembers extra;
  User user;
  // name -> members, e.g. "process wrapper".
  std::map<std::string, JSONMembers> contexts;
  std::vector<Breadcrumb> breadcrumbs;  // oldest first
  std::vector<ExceptionValue> exceptions;
  std::vector<Frame> thread_frames;  // stack of the reporting thread (message events)
};

// What every item names about the program that sent it (empty: left out).
struct Origin {
  std::string release;
  std::string environment;
  std::string server_name;
};

// A finished transaction, as it is encoded.
struct TransactionRecord {
  std::string event_id, name, op, trace_id, span_id, status;
  SysTime start{}, end{};
  std::map<std::string, std::string> tags;
  JSONMembers data;
};

// The JSON payload of an event item and of a transaction item.
std::string EncodeEventPayload(const Event& ev, const Origin& origin);
std::string EncodeTransactionPayload(const TransactionRecord& tx, const Origin& origin);
// An envelope of one item: its header line (event id, send time, sdk), the
// item header line, the payload and a line feed.
std::string Envelope(const std::string& event_id, const char* type, const std::string& payload, SysTime sent_at);

std::string NewEventID();           // 32 lower-case hex
std::string RFC3339UTC(SysTime t);  // "2024-05-01T12:00:01.500Z"

}  // namespace evr::reporter
