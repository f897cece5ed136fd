// The NATS C client entry points the fleet delivery path (and fleetcat) call,
// loaded from libnats.so.3.4 on first use instead of at program start, as the
// HTTP client does with libcurl: linking libnats directly would load it and
// its TLS stack into every daemon, also one that delivers through the spool.
// Callers use the ordinary API; when the library cannot be loaded every call
// fails with NATS_FAILED_TO_INITIALIZE (or returns a null or zero value), and
// the status text says why.
#include <dlfcn.h>
#include <nats/nats.h>

#include <cstdio>
#include <string>
#include <type_traits>

namespace {

// Defines the NATS C functions under their own names and passes each call on to the function of
// the same name in the shared library. The first call runs Load, which opens the library and fills
// an Api table with one pointer per function; later calls reuse that table. A single name list
// produces both the table's fields and the code that binds them. After a failed load, Load keeps
// returning null, Fail supplies the return values, and LoadError holds the text that the two
// error-reporting functions hand out.
constexpr char kLibrary[] = "libnats.so.3.4";

// A forwarder whose name is not in this list does not compile, because Api then has no such
// member. Each name listed is also required: one symbol absent from the library makes the whole
// load fail, not just the calls that use it.
#define EVR_NATS_ENTRY_POINTS(X)                                                                                  \
  X(nats_GetLastError) X(natsStatus_GetText) X(natsOptions_Create) X(natsOptions_Destroy)                          \
  X(natsOptions_SetServers) X(natsOptions_SetName) X(natsOptions_SetTimeout) X(natsOptions_SetMaxReconnect)        \
  X(natsOptions_SetReconnectWait) X(natsOptions_SetDisconnectedCB) X(natsOptions_SetReconnectedCB)                 \
  X(natsOptions_SetUserCredentialsFromFiles) X(natsOptions_LoadCATrustedCertificates) X(natsConnection_Connect)    \
  X(natsConnection_ConnectTo) X(natsConnection_Close) X(natsConnection_Destroy) X(natsConnection_GetConnectedUrl)  \
  X(natsConnection_Status) X(natsConnection_JetStream) X(jsOptions_Init) X(jsCtx_Destroy) X(js_GetStreamInfo)      \
  X(jsStreamInfo_Destroy) X(jsStreamConfig_Init) X(js_AddStream) X(jsPubOptions_Init) X(js_PublishMsg)             \
  X(jsPubAck_Destroy) X(js_GetMsg) X(natsMsg_Create) X(natsMsg_Destroy) X(natsMsgHeader_Set) X(natsMsgHeader_Get)  \
  X(natsMsg_GetSubject) X(natsMsg_GetData) X(natsMsg_GetDataLength) X(natsOptions_SetSecure)                      \
  X(natsOptions_LoadCertificatesChain) X(natsOptions_SetNoRandomize) X(natsOptions_SetAllowReconnect)                \
  X(natsOptions_SetClosedCB) X(js_PublishMsgAsync) X(js_PublishAsyncComplete) X(js_PublishAsyncGetPendingList)      \
  X(natsMsgList_Destroy) X(natsOptions_SetReconnectJitter)

struct Api {
// The type comes from the prototype in nats.h, so calls through the pointer are checked like
// direct ones. The leading :: is needed because the member has the same name as the function.
// decltype does not evaluate its operand, so this creates no link dependency on the library.
#define EVR_NATS_MEMBER(name) decltype(&::name) name = nullptr;
  EVR_NATS_ENTRY_POINTS(EVR_NATS_MEMBER)
#undef EVR_NATS_MEMBER
};

// Written only while Load's static is being initialised and constant from then on. That is why
// callers can be given its c_str() without a lock or a copy.
std::string& LoadError() {
  static std::string e;
  return e;
}

// Loaded once, by whichever thread gets here first; never unloaded.
const Api* Load() {
  // The language runs this initialiser once and makes other threads wait for it, so none sees a
  // half-filled table. A null result is kept as well: a failed load is not tried again in this
  // process.
  static const Api* const api = []() -> const Api* {
    // RTLD_NOW resolves the library's own undefined symbols here, so a broken dependency shows up
    // as a load error and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of
    // the lookup for objects loaded later.
    void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      // dlerror hands over its message once and may return null, so the text is stored at once,
      // with the library name as the fallback.
      const char* e = ::dlerror();
      LoadError() = std::string("cannot load the NATS client library: ") + (e ? e : kLibrary);
      return nullptr;
    }
    // Static, because the pointer returned below must outlive this lambda.
    static Api a;
    std::string missing;
// The lookup goes through the handle h, so it finds the library's function and not the forwarder
// of the same name in this program. Absent names are collected instead of stopping at the first,
// so one message lists them all, for example "js_AddStream, js_GetMsg".
#define EVR_NATS_BIND(name)                                                 \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(h, #name));           \
  if (a.name == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    EVR_NATS_ENTRY_POINTS(EVR_NATS_BIND)
#undef EVR_NATS_BIND
    if (!missing.empty()) {
      LoadError() = std::string("the NATS client library ") + kLibrary + " lacks " + missing;
      return nullptr;
    }
    return &a;
  }();
  return api;
}

template <class R>
R Fail() {
  // natsStatus needs its own case: its zero value is NATS_OK, so returning R{} would report a
  // failed load as success.
  if constexpr (std::is_same_v<R, natsStatus>) {
    return NATS_FAILED_TO_INITIALIZE;
  } else if constexpr (!std::is_void_v<R>) {
    // Gives null for the message getters, 0 for natsMsg_GetDataLength and the disconnected state
    // for natsConnection_Status. For void neither branch is compiled in and the function simply
    // ends.
    return R{};
  }
}

}  // namespace

extern "C" {

// params is passed in its own parentheses, which keep its commas from splitting the macro argument
// and also serve as the function's parameter list. The names after it become the call's arguments
// and must be in the same order. Returning a void expression is valid C++, so one body serves void
// functions too.
#define EVR_NATS_FORWARD(ret, name, params, ...) \
  ret name params {                              \
    const Api* a = Load();                       \
    if (a == nullptr) return Fail<ret>();        \
    return a->name(__VA_ARGS__);                 \
  }

// Written by hand because a failed load must fill two results: the status, which the caller may
// pass as null, and the text.
const char* nats_GetLastError(natsStatus* status) {
  const Api* a = Load();
  if (a == nullptr) {
    if (status != nullptr) *status = NATS_FAILED_TO_INITIALIZE;
    return LoadError().c_str();
  }
  return a->nats_GetLastError(status);
}

// After a failed load the argument is ignored and every status, NATS_OK included, yields the load
// error.
const char* natsStatus_GetText(natsStatus s) {
  const Api* a = Load();
  return a == nullptr ? LoadError().c_str() : a->natsStatus_GetText(s);
}

// On a failed load the forwarders return before using their arguments, so output parameters such
// as *o keep the value the caller gave them. Callers have to test the status before using them.
EVR_NATS_FORWARD(natsStatus, natsOptions_Create, (natsOptions * *o), o)
EVR_NATS_FORWARD(void, natsOptions_Destroy, (natsOptions * o), o)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetServers, (natsOptions * o, const char** s, int n), o, s, n)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetName, (natsOptions * o, const char* n), o, n)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetTimeout, (natsOptions * o, int64_t t), o, t)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetMaxReconnect, (natsOptions * o, int n), o, n)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetReconnectWait, (natsOptions * o, int64_t w), o, w)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetDisconnectedCB, (natsOptions * o, natsConnectionHandler h, void* c), o, h,
                 c)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetReconnectedCB, (natsOptions * o, natsConnectionHandler h, void* c), o, h, c)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetUserCredentialsFromFiles, (natsOptions * o, const char* u, const char* s),
                 o, u, s)
EVR_NATS_FORWARD(natsStatus, natsOptions_LoadCATrustedCertificates, (natsOptions * o, const char* f), o, f)
EVR_NATS_FORWARD(natsStatus, natsConnection_Connect, (natsConnection * *nc, natsOptions* o), nc, o)
EVR_NATS_FORWARD(natsStatus, natsConnection_ConnectTo, (natsConnection * *nc, const char* u), nc, u)
EVR_NATS_FORWARD(void, natsConnection_Close, (natsConnection * nc), nc)
EVR_NATS_FORWARD(void, natsConnection_Destroy, (natsConnection * nc), nc)
EVR_NATS_FORWARD(natsStatus, natsConnection_GetConnectedUrl, (natsConnection * nc, char* b, size_t n), nc, b, n)
EVR_NATS_FORWARD(natsConnStatus, natsConnection_Status, (natsConnection * nc), nc)
EVR_NATS_FORWARD(natsStatus, natsConnection_JetStream, (jsCtx * *js, natsConnection* nc, jsOptions* o), js, nc, o)
EVR_NATS_FORWARD(natsStatus, jsOptions_Init, (jsOptions * o), o)
EVR_NATS_FORWARD(void, jsCtx_Destroy, (jsCtx * js), js)
EVR_NATS_FORWARD(natsStatus, js_GetStreamInfo,
                 (jsStreamInfo * *si, jsCtx* js, const char* s, jsOptions* o, jsErrCode* e), si, js, s, o, e)
EVR_NATS_FORWARD(void, jsStreamInfo_Destroy, (jsStreamInfo * si), si)
EVR_NATS_FORWARD(natsStatus, jsStreamConfig_Init, (jsStreamConfig * c), c)
EVR_NATS_FORWARD(natsStatus, js_AddStream, (jsStreamInfo * *si, jsCtx* js, jsStreamConfig* c, jsOptions* o, jsErrCode* e),
                 si, js, c, o, e)
EVR_NATS_FORWARD(natsStatus, jsPubOptions_Init, (jsPubOptions * o), o)
EVR_NATS_FORWARD(natsStatus, js_PublishMsg, (jsPubAck * *pa, jsCtx* js, natsMsg* m, jsPubOptions* o, jsErrCode* e), pa,
                 js, m, o, e)
EVR_NATS_FORWARD(void, jsPubAck_Destroy, (jsPubAck * pa), pa)
EVR_NATS_FORWARD(natsStatus, js_GetMsg,
                 (natsMsg * *m, jsCtx* js, const char* s, uint64_t seq, jsOptions* o, jsErrCode* e), m, js, s, seq, o, e)
EVR_NATS_FORWARD(natsStatus, natsMsg_Create, (natsMsg * *m, const char* s, const char* r, const char* d, int n), m, s,
                 r, d, n)
EVR_NATS_FORWARD(void, natsMsg_Destroy, (natsMsg * m), m)
EVR_NATS_FORWARD(natsStatus, natsMsgHeader_Set, (natsMsg * m, const char* k, const char* v), m, k, v)
EVR_NATS_FORWARD(natsStatus, natsMsgHeader_Get, (natsMsg * m, const char* k, const char** v), m, k, v)
EVR_NATS_FORWARD(const char*, natsMsg_GetSubject, (const natsMsg* m), m)
EVR_NATS_FORWARD(const char*, natsMsg_GetData, (const natsMsg* m), m)
EVR_NATS_FORWARD(int, natsMsg_GetDataLength, (const natsMsg* m), m)

EVR_NATS_FORWARD(natsStatus, natsOptions_SetSecure, (natsOptions * o, bool b), o, b)
EVR_NATS_FORWARD(natsStatus, natsOptions_LoadCertificatesChain, (natsOptions * o, const char* c, const char* k), o, c, k)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetNoRandomize, (natsOptions * o, bool b), o, b)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetAllowReconnect, (natsOptions * o, bool b), o, b)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetClosedCB, (natsOptions * o, natsConnectionHandler h, void* c), o, h, c)
EVR_NATS_FORWARD(natsStatus, natsOptions_SetReconnectJitter, (natsOptions * o, int64_t j, int64_t t), o, j, t)
EVR_NATS_FORWARD(natsStatus, js_PublishMsgAsync, (jsCtx * js, natsMsg** m, jsPubOptions* o), js, m, o)
EVR_NATS_FORWARD(natsStatus, js_PublishAsyncComplete, (jsCtx * js, jsPubOptions* o), js, o)
EVR_NATS_FORWARD(natsStatus, js_PublishAsyncGetPendingList, (natsMsgList * l, jsCtx* js), l, js)
EVR_NATS_FORWARD(void, natsMsgList_Destroy, (natsMsgList * l), l)

#undef EVR_NATS_FORWARD

}  // extern "C"
