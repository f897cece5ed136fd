// The libcurl entry points the daemon calls, loaded from libcurl.so.4 on
// first use instead of at program start. Linking libcurl directly loads it and
// the two dozen libraries it depends on (TLS stacks, Kerberos, LDAP, SSH ...)
// into every process at start: about 16 ms of start-up and several MiB of
// resident pages for a daemon that may never make an HTTP request (gateway
// delivery, error reporting switched off). Callers use the ordinary libcurl
// API; when the library cannot be loaded every call fails the way libcurl
// reports an unusable handle (CURLE_FAILED_INIT, NULL handles).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <type_traits>

namespace {

struct Api {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
};

// Loaded once, by whichever thread gets here first; never unloaded.
const Api* Load() {
  static const Api* const api = []() -> const Api* {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "cannot load libcurl: %s\n", ::dlerror());
      return nullptr;
    }
    static Api a;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      ok = ok && fn != nullptr;
    };
    bind(a.global_init, "curl_global_init");
    bind(a.easy_init, "curl_easy_init");
    bind(a.easy_setopt, "curl_easy_setopt");
    bind(a.easy_perform, "curl_easy_perform");
    bind(a.easy_getinfo, "curl_easy_getinfo");
    bind(a.easy_cleanup, "curl_easy_cleanup");
    bind(a.easy_strerror, "curl_easy_strerror");
    bind(a.slist_append, "curl_slist_append");
    bind(a.slist_free_all, "curl_slist_free_all");
    bind(a.share_init, "curl_share_init");
    bind(a.share_setopt, "curl_share_setopt");
    bind(a.share_cleanup, "curl_share_cleanup");
    if (!ok) {
      std::fprintf(stderr, "cannot load libcurl: an entry point is missing\n");
      return nullptr;
    }
    return &a;
  }();
  return api;
}

}  // namespace

// The variadic entry points keep libcurl's own signatures, whose last named
// parameter is an enum; clang calls va_start after such a parameter undefined
// (-Wvarargs), but the named argument is passed as the int it promotes to on
// every ABI this builds for, and libcurl reads its own arguments the same way.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api* a = Load();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Api* a = Load();
  return a ? a->easy_init() : nullptr;
}

// The argument's type follows from the option number's range, as libcurl
// itself reads it: long, object or function pointer, curl_off_t, blob pointer.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  const Api* a = Load();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    rc = a->easy_setopt(h, opt, va_arg(ap, long));
  } else if (opt >= CURLOPTTYPE_OFF_T && opt < CURLOPTTYPE_BLOB) {
    rc = a->easy_setopt(h, opt, va_arg(ap, curl_off_t));
  } else {
    rc = a->easy_setopt(h, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const Api* a = Load();
  return a ? a->easy_perform(h) : CURLE_FAILED_INIT;
}

// Every info takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Api* a = Load();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = a->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* h) {
  if (const Api* a = Load()) a->easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode code) {
  const Api* a = Load();
  return a ? a->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Api* a = Load();
  return a ? a->slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Api* a = Load()) a->slist_free_all(list);
}

CURLSH* curl_share_init() {
  const Api* a = Load();
  return a ? a->share_init() : nullptr;
}

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int (a lock_data value),
// the others a function or data pointer.
CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption opt, ...) {
  const Api* a = Load();
  if (a == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, opt);
  CURLSHcode rc;
  if (opt == CURLSHOPT_SHARE || opt == CURLSHOPT_UNSHARE) {
    rc = a->share_setopt(sh, opt, va_arg(ap, int));
  } else {
    rc = a->share_setopt(sh, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* sh) {
  const Api* a = Load();
  return a ? a->share_cleanup(sh) : CURLSHE_INVALID;
}

}  // extern "C"
