#include "fleet/reader.h"

#include <nats/nats.h>

#include <fmt/format.h>

#include "fleet/jetstream.h"
#include "fleet/settings.h"

namespace evr::fleet {

namespace {

std::string Text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
}

std::string Header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return "";
  return v;
}

}  // namespace

Result<std::vector<StoredMsg>> ReadStream(const ReadOptions& o) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  std::vector<const char*> urls;
  for (const std::string& u : o.servers) urls.push_back(u.c_str());
  std::vector<StoredMsg> out;
  Error err;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, o.timeout_ms);
  if (s == NATS_OK && !o.creds.empty()) s = natsOptions_SetUserCredentialsFromFiles(opts, o.creds.c_str(), nullptr);
  bool tls = !o.ca.empty() || !o.cert.empty();
  for (const std::string& u : o.servers) tls = tls || u.rfind("tls://", 0) == 0;
  if (s == NATS_OK && tls) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !o.ca.empty()) s = natsOptions_LoadCATrustedCertificates(opts, o.ca.c_str());
  if (s == NATS_OK && !o.cert.empty()) s = natsOptions_LoadCertificatesChain(opts, o.cert.c_str(), o.key.c_str());
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) err = Error::New("connect: " + Text(s));
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = o.timeout_ms;
  if (!err) {
    s = natsConnection_JetStream(&js, nc, &jo);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (s == NATS_OK) s = js_GetStreamInfo(&si, js, o.stream.c_str(), &jo, &jerr);
    if (s != NATS_OK) err = Error::New(fmt::format("stream {}: {}", o.stream, Text(s)));
  }
  if (!err && si->State.Msgs > 0) {
    for (uint64_t seq = si->State.FirstSeq; seq <= si->State.LastSeq; ++seq) {
      natsMsg* m = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      s = js_GetMsg(&m, js, o.stream.c_str(), seq, &jo, &jerr);
      if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) continue;  // deleted
      if (s != NATS_OK) {
        err = Error::New(fmt::format("message {}: {}", seq, Text(s)));
        break;
      }
      StoredMsg sm;
      sm.seq = seq;
      sm.subject = natsMsg_GetSubject(m);
      if (o.subject_filter.empty() || FilterTakes(o.subject_filter, sm.subject)) {
        sm.msg_id = Header(m, "Nats-Msg-Id");
        sm.method = Header(m, kMethodHeader);
        sm.host_id = Header(m, kHostIDHeader);
        sm.host = Header(m, kHostHeader);
        sm.body.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        out.push_back(std::move(sm));
      }
      natsMsg_Destroy(m);
    }
  }
  if (si != nullptr) jsStreamInfo_Destroy(si);
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
  if (opts != nullptr) natsOptions_Destroy(opts);
  if (err) return err;
  return out;
}

}  // namespace evr::fleet
