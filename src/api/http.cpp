/*
 * Sends POST requests with libcurl, using a fresh easy handle for each call and one share object
 * for the life of the client. The constructor builds the share and its lock callbacks, Post
 * attaches its handle to it and blocks until the transfer ends, and the destructor releases it.
 * Answers are gathered in the response through Append, while libcurl errors become Error values
 * carrying the URL.
 */
#include "api/http.h"

#include <curl/curl.h>

#include <fmt/format.h>

namespace evr::api {

namespace {

void GlobalInit() {
  // A function-local static is initialised once even when several threads build clients together,
  // so this call runs a single time.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

size_t Append(char* data, size_t size, size_t n, void* user) {
  // libcurl may deliver one body in many pieces, so each is appended. Returning any other count
  // than size * n would abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

// The shared caches with the locks libcurl asks for, one per kind of data.
struct HttpClient::Share {
  CURLSH* sh = nullptr;
  // Indexed by curl_lock_data, so a thread using the DNS cache does not hold up one that needs the
  // connection cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The access argument (shared or single) is ignored: every lock is exclusive, which also
  // satisfies requests for shared access.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)), share_(std::make_unique<Share>()) {
  GlobalInit();
  share_->sh = curl_share_init();
  curl_share_setopt(share_->sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(share_->sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  curl_share_setopt(share_->sh, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpClient::~HttpClient() {
  // Released here because Share does not free sh itself. The mutexes used by the callbacks still
  // exist, as share_ is destroyed after this body.
  if (share_->sh) curl_share_cleanup(share_->sh);
}

Result<HttpResponse> HttpClient::Post(const std::string& url, std::string_view body, std::string_view content_type) {
  CURL* h = curl_easy_init();
  if (!h) return Error::New(fmt::format("Post \"{}\": cannot create a transfer", url));
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);

  std::string ctype = fmt::format("Content-Type: {}", content_type);
  curl_slist* headers = curl_slist_append(nullptr, ctype.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(headers, curl_slist_free_all);

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // libcurl takes 0 as no time limit, so a timeout that truncates to 0 ms, such as 400 us, is
  // raised to 1 ms.
  const long timeout_ms =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count());
  curl_easy_setopt(h, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The first URL and redirect targets are both held to these schemes, so a redirect can't lead to
  // a file URL, for example.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body must stay valid until
  // curl_easy_perform returns. The explicit size lets it hold zero bytes or lack a terminator.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts_.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  long connects = 0;
  // Counted before rc is checked, so connections opened by a failed transfer are included. A
  // reused connection adds 0, and redirects can add more than 1.
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_.fetch_add(static_cast<uint64_t>(connects), std::memory_order_relaxed);
  }
  if (rc != CURLE_OK) {
    // Some failures leave the buffer empty; the general text for the code is used then.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string msg = fmt::format("Post \"{}\": {}", url, text);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Error::New(std::move(msg), ErrorKind::kTimeout);
    }
    return Error::New(std::move(msg));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace evr::api
