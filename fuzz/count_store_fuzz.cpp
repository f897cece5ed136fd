// Fuzz target for the count store as a starting daemon finds it: a region
// that a process left (tables with keys, an aggregate, a waiting incident
// list) with bytes changed by the input, taken over and submitted. The input
// is a list of patches, 4 bytes each: a 3-byte offset into the first MiB of
// the region (header, rule sections, backup, journal) and the byte to put
// there. Whatever the bytes, the take-over must refuse or use the region
// without a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "logger/line_recorder.h"
#include "logger/logger.h"
#include "stats/collector.h"

namespace {

using namespace evr;

const config::Rules kRules = {{"ssh-scan", {11, 3, "SSH scan"}},
                              {"cstl-outgoing-blocked", {12, 1, "Outgoing"}},
                              {"reqwarden_black", {14, 1, "Blacklisted"}}};

class nullSender : public api::Sender {
 public:
  Error Send(const api::Method&, std::string_view) override { return {}; }
};
class failSender : public api::Sender {
 public:
  Error Send(const api::Method&, std::string_view) override { return Error::New("spool is full"); }
};

std::string Dir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/evr-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl.data()));
  }();
  return dir;
}

void count(const std::shared_ptr<nflog::PacketSink>& sink, int sources) {
  sink->Begin();
  for (int i = 0; i < sources; ++i) {
    nflog::Packet p;
    p.Source = IPAddr::Parse(("10.0.0." + std::to_string(i)).c_str());
    p.Protocol = static_cast<uint8_t>(i % 2 == 0 ? 6 : 17);
    p.DestPort = static_cast<uint16_t>(20 + i);
    p.Flags.v = 2;
    p.UID = 1000 + i;
    sink->Count(p);
  }
  sink->End();
}

// The region a process left: built once, copied for every input.
const std::string& Template() {
  static std::string bytes = [] {
    const std::string path = Dir() + "/template";
    {
      auto c = stats::NewStatsCollector(kRules);
      stats::CountStore::OpenReport r;
      c->AttachStore(stats::CountStore::Open(path, c->Layouts(), r));
      c->Start();
      count(c->Packets["ssh-scan"], 20);
      count(c->Outgoing["cstl-outgoing-blocked"], 3);
      reqwarden::Request q;
      q.IP = IPAddr::Parse("198.51.100.7");
      q.List = "black";
      (void)c->Requests["black"]->Push(q);
      (void)c->Stats["reqwarden_black"]->Drain();
      failSender fail;
      stats::submitIncidents(*c, fail);
      count(c->Packets["ssh-scan"], 60);
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    logger::SetS(std::make_shared<logger::Logger>(std::make_shared<logger::LineRecorder>(logger::Level::Fatal),
                                                  logger::LoggerOptions{}));
    return true;
  }();
  (void)once;
  std::string region = Template();
  const size_t span = std::min<size_t>(region.size(), size_t{1} << 20);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const size_t off = (size_t{data[i]} | size_t{data[i + 1]} << 8 | size_t{data[i + 2]} << 16) % span;
    region[off] = static_cast<char>(data[i + 3]);
  }
  const std::string path = Dir() + "/counts";
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(region.data(), static_cast<std::streamsize>(region.size()));
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto c = stats::NewStatsCollector(kRules);
  stats::CountStore::OpenReport r;
  c->AttachStore(stats::CountStore::Open(path, c->Layouts(), r));
  c->Start();
  count(c->Packets["ssh-scan"], 5);
  nullSender sink;
  stats::submitFinalIncidents(*c, sink);
  c->Close();
  return 0;
}
