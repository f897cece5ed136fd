// The interface of the wrapper's loadable extras module (scoperun-extras.so):
// the error-reporting client and the systemd unit starter, which need the
// HTTP and D-Bus libraries. The program loads the module only when it has a
// report to send or a unit to create, so ordinary runs start without those
// libraries. Plain C types only cross the boundary; every entry catches its
// own faults. The functions are safe from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The interface's version, checked by the program when it loads a module: a
// module of another version is passed over. 2 added the 'u' kind of unit
// properties (a module of version 1 would take a scope's PIDs for text).
#define EVR_SCOPERUN_EXTRAS_VERSION 2

struct evr_scoperun_extras {
  int version;  // EVR_SCOPERUN_EXTRAS_VERSION
  // A reporting client for dsn, or null with the reason in err.
  void* (*report_open)(const char* dsn, char* err, size_t err_len);
  // An error-level message with n context entries (keys[i] = values[i]).
  void (*report_message)(void* client, const char* message, const char* const* keys, const char* const* values,
                         size_t n);
  // An unhandled fault with its stack text.
  void (*report_fault)(void* client, const char* type, const char* value, const char* stack);
  void (*report_close)(void* client);
  // Starts a transient unit with n properties: names[i], kinds[i] ('b' with
  // "true"/"false", 's' text, 'a' a list of texts joined by '\n', 'u' a list
  // of unsigned 32-bit decimals joined by '\n') and
  // values[i]; waits up to wait_ns for its start job. Returns 0 on success,
  // 1 on an error and 2 on a timeout, with the error's text in err.
  int (*start_unit)(const char* name, const char* const* names, const char* kinds, const char* const* values,
                    size_t n, int64_t wait_ns, char* err, size_t err_len);
};

// The module's one exported symbol; its name stays across versions, the
// table's version field tells them apart.
const struct evr_scoperun_extras* evr_scoperun_extras_v1(void);
typedef const struct evr_scoperun_extras* (*evr_scoperun_extras_fn)(void);
}
