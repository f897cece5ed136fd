#include "metrics/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fd.h"

namespace evr::metrics {

Error WriteTextfile(const std::string& dir, std::string_view name, std::string_view page) {
  const std::string target = fmt::format("{}/{}", dir, name);
  const std::string tmp = fmt::format("{}/.{}.tmp", dir, name);
  // The directory may be writable by others (a node exporter's often is):
  // whatever sits under the temporary name, a hard link to another file or a
  // symbolic link included, is only unlinked, never opened, and the file is
  // created anew, so nothing but our own new file is written or re-moded.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error::Errno("remove " + tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::Errno("open " + tmp, errno);
  // The umask is not ours to keep.
  (void)::fchmod(fd, 0644);
  Error err;
  if (int e = WriteAll(fd, page); e != 0) err = Error::Errno("write " + tmp, e);
  if (::close(fd) != 0 && !err) err = Error::Errno("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = Error::Errno("rename " + tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace evr::metrics
