// The interface of the profiling endpoint's loadable module
// (eventrelay-pprof.so). The endpoint needs an HTTP server with TLS support
// and the CPU profiler; the daemon loads the module only when the endpoint is
// switched on, so ordinary runs start without those libraries. Plain C types
// cross the boundary: the daemon passes its logging and its metrics page in
// as callbacks.
#pragma once

#include <stddef.h>

extern "C" {

#define EVR_PPROF_MODULE_VERSION 1

enum { EVR_PPROF_LOG_INFO = 0, EVR_PPROF_LOG_DPANIC = 1 };

struct evr_pprof_host {
  void* ctx;
  // A log entry at level with an optional field (key null for none).
  void (*log)(void* ctx, int level, const char* message, const char* key, const char* value);
  // Writes the metrics page through append(out, ...); null when the endpoint
  // has no "/metrics" page. Called from the server's threads.
  void (*metrics)(void* ctx, void (*append)(void* out, const char* data, size_t n), void* out);
};

struct evr_pprof_module {
  int version;  // EVR_PPROF_MODULE_VERSION
  // Listens on addr ("host:port", or an absolute path: a Unix socket of mode
  // 0600) and serves on a thread of its own. Returns
  // the running endpoint, or null after logging why it could not listen.
  // host must stay valid until stop returns.
  void* (*start)(const char* addr, const struct evr_pprof_host* host);
  // Stops the endpoint gracefully (at most 5 seconds), joins its thread and
  // frees it.
  void (*stop)(void* endpoint);
};

// The module's one exported symbol.
const struct evr_pprof_module* evr_pprof_module_v1(void);
typedef const struct evr_pprof_module* (*evr_pprof_module_fn)(void);
}
