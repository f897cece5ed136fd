#include "http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "core/redact.h"

namespace evr::http {

namespace {

void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// What one transfer reads of its answer, within the answer's limit.
struct Answer {
  HttpResponse* resp;
  size_t limit;
  size_t taken = 0;  // header and body bytes so far
  bool too_large = false;

  // Counts n more bytes; false (and the transfer ends) past the limit.
  bool Take(size_t n) {
    if (n > limit - taken) {
      too_large = true;
      return false;
    }
    taken += n;
    return true;
  }
};

size_t Append(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  if (!a->Take(size * n)) return 0;  // a short count makes libcurl fail the transfer
  a->resp->body.append(data, size * n);
  return size * n;
}

// One header line ("Name: value\r\n"; the status line and the blank line
// end up ignored): the name in lower case, the value without surrounding
// blanks.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  if (!a->Take(size * n)) return 0;
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    a->resp->headers[std::move(name)] = std::string(v);
  }
  return size * n;
}

// What the progress report of one transfer looks at.
struct Watch {
  const std::atomic<bool>* abort;  // the options' flag, or null
  const std::atomic<uint64_t>* cuts;
  uint64_t cuts_at_start;
  bool cut = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(user);
  if (w->cuts->load() != w->cuts_at_start) {
    w->cut = true;
    return 1;
  }
  return w->abort != nullptr && w->abort->load() ? 1 : 0;
}

int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every socket of a transfer is made close-on-exec, atomically: kept-alive
// connections stay in the shared cache after the transfer, and programs
// started later (the wrapper's command, the daemon's package queries, from
// any thread) must not inherit them. libcurl itself does not ask for it
// before 8.17.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

const Error ErrCutShort = Error::Fixed("transfer cut short: the daemon is stopping");
const Error ErrNoTimeLeft = Error::Fixed("no time left for the transfer before the stop");
const Error ErrAnswerTooLarge = Error::Fixed("answer too large");

void HttpClient::CutShort(std::chrono::steady_clock::time_point deadline) {
  deadline_ns_.store(SteadyNs(deadline));
  cuts_.fetch_add(1);
}

void HttpClient::EndBy(std::chrono::steady_clock::time_point deadline) { deadline_ns_.store(SteadyNs(deadline)); }

// The shared caches with the locks libcurl asks for, one per kind of data.
struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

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
  if (share_->sh) curl_share_cleanup(share_->sh);
}

Result<HttpResponse> HttpClient::Post(const std::string& url, std::string_view body, std::string_view content_type,
                                      const std::vector<std::string>& extra_headers) {
  CURL* h = curl_easy_init();
  if (!h) return Error::New(fmt::format("Post \"{}\": cannot create a transfer", MaskURL(url)));
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);

  std::string ctype = fmt::format("Content-Type: {}", content_type);
  curl_slist* headers = curl_slist_append(nullptr, ctype.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  for (const std::string& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(headers, curl_slist_free_all);

  Watch watch{opts_.abort, &cuts_, cuts_.load()};
  HttpResponse resp;
  Answer answer{&resp, opts_.max_answer_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  long timeout_ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count());
  if (const int64_t deadline = deadline_ns_.load(); deadline != 0) {
    const int64_t left_ms = (deadline - SteadyNs(std::chrono::steady_clock::now())) / 1'000'000;
    if (left_ms <= 0) return Error::WithCause(fmt::format("Post \"{}\": {}", MaskURL(url), ErrNoTimeLeft), ErrNoTimeLeft);
    timeout_ms = std::min<long>(timeout_ms, static_cast<long>(left_ms));
  }
  curl_easy_setopt(h, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  if (opts_.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts_.max_redirects);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  // An answer that says up front it is too large is refused before its body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.max_answer_bytes));
  if (!opts_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_.fetch_add(static_cast<uint64_t>(connects), std::memory_order_relaxed);
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string msg = fmt::format("Post \"{}\": {}", MaskURL(url), MaskURLs(text));
    if (watch.cut) return Error::WithCause(fmt::format("Post \"{}\": {}", MaskURL(url), ErrCutShort), ErrCutShort);
    if (answer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return Error::WithCause(
          fmt::format("Post \"{}\": {}: more than {} bytes", MaskURL(url), ErrAnswerTooLarge, opts_.max_answer_bytes),
          ErrAnswerTooLarge);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Error::New(std::move(msg), ErrorKind::kTimeout);
    }
    return Error::New(std::move(msg));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace evr::http
