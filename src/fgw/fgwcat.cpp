// fgwcat: prints the records of the queue files in a spool directory (or of
// the queue files named), one record's data per line, oldest file first.
//
//   fgwcat [-l] [-m METHOD] DIR|FILE...
//     -l         list the queue files instead: name, destination, method,
//                records, created and outdate times (Unix seconds)
//     -m METHOD  only files of that method
// Files still being created ("_tmp") are skipped. A file that fails the
// header checks or holds a damaged record is named on stderr with the reason;
// the exit status is then 1.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fgw/fqueue.h"

namespace {

using evr::fgw::FQueue;

struct Entry {
  FQueue queue;
  FQueueHeader header;
  std::unique_ptr<evr::File> file;
};

int Usage() {
  std::fprintf(stderr, "usage: fgwcat [-l] [-m METHOD] DIR|FILE...\n");
  return 2;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool list = false;
  std::string method;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-l") {
      list = true;
    } else if (a == "-m" && i + 1 < argc) {
      method = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return Usage();

  int status = 0;
  auto fail = [&](const std::string& path, const std::string& why) {
    std::fprintf(stderr, "fgwcat: %s: %s\n", path.c_str(), why.c_str());
    status = 1;
  };

  // (directory, file name) of every queue file to read.
  std::vector<std::pair<std::string, std::string>> names;
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      fail(p, std::strerror(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      size_t slash = p.rfind('/');
      names.emplace_back(slash == std::string::npos ? "." : p.substr(0, slash + 1),
                         slash == std::string::npos ? p : p.substr(slash + 1));
      continue;
    }
    DIR* d = ::opendir(p.c_str());
    if (!d) {
      fail(p, std::strerror(errno));
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (EndsWith(n, ".log")) names.emplace_back(p, n);
    }
    ::closedir(d);
  }

  std::vector<Entry> entries;
  for (auto& [dir, name] : names) {
    std::string base = dir.empty() || dir[0] != '/' ? std::string(".") : dir;
    if (dir.empty() || dir[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd)) base = std::string(cwd) + "/" + dir;
    }
    auto q = evr::fgw::ParseFQueueName(base, name);
    if (!q.ok()) {
      fail(dir + "/" + name, q.error().Message());
      continue;
    }
    if (!method.empty() && q->Method() != method) continue;
    auto opened = q->OpenRead(evr::OsFs());
    if (!opened.ok()) {
      fail(q->String(), opened.error().Message());
      continue;
    }
    entries.push_back(Entry{*q, opened->header, std::move(opened->file)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.header.createdtime() != b.header.createdtime()) return a.header.createdtime() < b.header.createdtime();
    return a.queue.Name() < b.queue.Name();
  });

  std::string data;
  for (Entry& e : entries) {
    size_t records = 0;
    for (;;) {
      auto r = evr::fgw::ReadRecord(*e.file, data);
      if (!r.ok()) {
        fail(e.queue.String(), fmt::format("record {}: {}", records + 1, r.error()));
        break;
      }
      if (!*r) break;
      ++records;
      if (!list) {
        data.push_back('\n');
        std::fwrite(data.data(), 1, data.size(), stdout);
      }
    }
    if (list) {
      std::printf("%s\t%s\t%s\t%zu\t%lld\t%lld\n", e.queue.Name().c_str(), e.queue.Dest().c_str(),
                  e.queue.Method().c_str(), records, static_cast<long long>(e.header.createdtime()),
                  static_cast<long long>(e.header.outdatetime()));
    }
    (void)e.file->Close();
  }
  if (std::fflush(stdout) != 0) return 1;
  return status;
}
