#include "metrics/textfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fd.h"

namespace evr::metrics {

Error WriteTextfile(const std::string& dir, std::string_view name, std::string_view page) {
  const std::string target = fmt::format("{}/{}", dir, name);
  // The directory may be writable by others (a node exporter's often is):
  // the temporary file gets a fresh random name each time, created
  // exclusively (a name taken by anything, a file, a directory or a link, is
  // passed over for another), so whatever others leave in the directory
  // neither receives the page nor stops it.
  std::string tmp = fmt::format("{}/.{}.XXXXXX", dir, name);
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::Errno(fmt::format("create temporary file in {}", dir), errno);
  // mkostemp creates it 0600; the page is for any reader.
  (void)::fchmod(fd, 0644);
  Error err;
  if (int e = WriteAll(fd, page); e != 0) err = Error::Errno("write " + tmp, e);
  if (::close(fd) != 0 && !err) err = Error::Errno("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = Error::Errno("rename " + tmp + " to " + target, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

std::atomic<uint64_t>& TextfileFailures() {
  static std::atomic<uint64_t> failures{0};
  return failures;
}

Error Textfile::Write(std::string_view page) {
  Error err = WriteTextfile(dir_, name_, page);
  if (!err) {
    failing_ = false;
    return {};
  }
  TextfileFailures().fetch_add(1, std::memory_order_relaxed);
  if (failing_) return {};
  failing_ = true;
  return err;
}

}  // namespace evr::metrics
