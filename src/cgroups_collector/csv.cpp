/*
 * Stores one record per file as comma-joined text and parses it back. The writer builds the whole
 * line in memory, writes it, syncs and closes, keeping the first error it meets. The reader loads
 * the file in blocks until the first record is complete, then walks it character by character with
 * quoted fields honoured. The writer adds no quotes, so a field that holds a comma, quote or line
 * feed does not come back as it went in.
 */
#include "cgroups_collector/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/fd.h"

namespace evr::cgroups_collector {

Error writeCSV(const std::string& path, const std::vector<std::string>& record) {
  std::string line;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) line.push_back(',');
    line += record[i];
  }
  line.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Errno("open " + path, errno);
  Error err;
  if (int e = WriteAll(fd, line); e != 0) err = Error::Errno("write " + path, e);
  // Sync and close report their own failure only when nothing failed earlier, so the caller gets
  // the first cause.
  if (!err && ::fsync(fd) != 0) err = Error::Errno("sync " + path, errno);
  if (::close(fd) != 0 && !err) err = Error::Errno("close " + path, errno);
  // A file cut short (a full disk takes what fits) would read back as a
  // record with wrong values; a failed write leaves no file.
  if (err) ::unlink(path.c_str());
  return err;
}

Result<std::vector<std::string>> readCSV(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before the close, which may overwrite errno.
      Error err = Error::Errno("read " + path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Only the first record is wanted: stop once a non-empty line is complete.
    size_t first = data.find_first_not_of("\r\n");
    if (first != std::string::npos && data.find('\n', first) != std::string::npos) break;
  }
  ::close(fd);

  size_t pos = data.find_first_not_of("\r\n");
  std::vector<std::string> fields;
  if (pos == std::string::npos) return fields;  // empty file: no record
  std::string field;
  // Skipped empty lines count towards the number used in messages: for "\n\na,b" the record starts
  // at offset 2, so this gives 3.
  int line = 1 + static_cast<int>(std::count(data.begin(), data.begin() + pos, '\n'));
  for (;;) {
    if (pos < data.size() && data[pos] == '"') {
      ++pos;
      for (;;) {
        if (pos >= data.size()) {
          return Error::New(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line));
        }
        if (data[pos] == '"') {
          // Inside quotes a doubled quote stands for one, so "a""b" in the file gives a"b.
          if (pos + 1 < data.size() && data[pos + 1] == '"') {
            field.push_back('"');
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        field.push_back(data[pos++]);
      }
      // A closing quote must be followed by a comma, a line end or the end of the data.
      if (pos < data.size() && data[pos] != ',' && data[pos] != '\n' && data[pos] != '\r') {
        return Error::New(fmt::format("parse error on line {}: extraneous or missing \" in quoted-field", line));
      }
    } else {
      while (pos < data.size() && data[pos] != ',' && data[pos] != '\n') {
        if (data[pos] == '"') return Error::New(fmt::format("parse error on line {}: bare \" in non-quoted-field", line));
        field.push_back(data[pos++]);
      }
      // Drops the carriage return of a CRLF line end; one in front of a comma stays part of the
      // field.
      if (!field.empty() && field.back() == '\r' && (pos >= data.size() || data[pos] == '\n')) field.pop_back();
    }
    fields.push_back(std::move(field));
    field.clear();
    // After a comma another field is read even at the end of the data, so "a," gives two fields,
    // the second empty.
    if (pos < data.size() && data[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  return fields;
}

}  // namespace evr::cgroups_collector
