// Fuzz target for the daemon's remaining parsers of outside input. The first
// byte picks the parser, the rest is its input:
//   0: the command-line option parser (arguments split at NUL bytes)
//   1: the rules file (YAML)
//   2: run-time report frames and the message body
//   3: queue files of the spool (header, then records)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cgroups_collector/message/message.h"
#include "config/arguments.h"
#include "config/rules.h"
#include "fgw/fqueue.h"
#include "core/fs.h"

namespace {

std::string TempDir() {
  static std::string dir = [] {
    // Under TMPDIR when set: the fuzz script gives each run a scratch
    // directory that it removes afterwards.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/evr-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl.data()));
  }();
  return dir;
}

void Options(std::string_view in) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  static FILE* sink = fopen("/dev/null", "w");
  evr::config::Arguments a;
  (void)a.Parse("eventrelay", args, sink);
}

void Rules(std::string_view in) {
  std::string path = TempDir() + "/rules.yaml";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(in.data(), static_cast<std::streamsize>(in.size()));
  evr::config::LoadResult r = evr::config::Load(path);
  for (const auto& [name, rule] : r.rules) {
    (void)evr::config::Type(name);
    (void)evr::config::ExtractIPList(name);
  }
}

void Frames(std::string_view in) {
  std::string_view rest = in;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    evr::message::ScanResult s = evr::message::ScanMsg(rest, true);
    if (s.has_body) {
      auto msg = evr::message::DecodeBody(s.body);
      if (msg.ok()) {
        (void)evr::message::GetSlice(*msg);
        (void)evr::message::GetTimeNs(*msg);
      }
    }
    if (s.consumed == 0 || s.consumed > rest.size()) break;
    rest.remove_prefix(s.consumed);
  }
}

void QueueFile(std::string_view in) {
  auto q = evr::fgw::NewFQueue(TempDir(), "fuzz", "castellan_gw", "EVENTRELAY_LOG");
  if (!q.ok()) return;
  const std::string path = TempDir() + "/" + q->Name();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(in.data(), static_cast<std::streamsize>(in.size()));
  auto opened = q->OpenRead(evr::OsFs());
  if (opened.ok()) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
      auto more = evr::fgw::ReadRecord(*opened->file, data);
      if (!more.ok() || !*more) break;
    }
    (void)opened->file->Close();
  }
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Options(in); break;
    case 1: Rules(in); break;
    case 2: Frames(in); break;
    case 3: QueueFile(in); break;
  }
  return 0;
}
