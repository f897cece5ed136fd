// The metrics page as a file for a node exporter's textfile collector: the
// page is written to a file created anew (exclusively) under a name of its
// own in the same directory, chosen at random for each write, and renamed
// over the page's name, so a reader sees the old page or the new one, never a
// part. Nothing another user placed in the directory is ever written
// through, removed or in the way: a name that is taken is passed over for
// another. The temporary names do not end in ".prom", so collectors skip
// them. Safe from any thread for different names; one writer per name.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace evr::metrics {

// The name the daemon's page has in the textfile directory.
inline constexpr char kTextfileName[] = "eventrelay.prom";

// Writes page to dir/name (mode 0644) by way of a temporary file
// dir/.name.XXXXXX.
Error WriteTextfile(const std::string& dir, std::string_view name, std::string_view page);

// Failed writes of the daemon's textfile, for its metrics page.
std::atomic<uint64_t>& TextfileFailures();

// The daemon's textfile: each page written as WriteTextfile does, each
// failure counted (TextfileFailures). A failure that goes on (a directory
// someone made under the page's name stays there) is said once: Write
// returns the first failure, and then nothing until a page was written
// again. One writer thread.
class Textfile {
 public:
  Textfile(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  // The failure to tell, or success when there is none to tell.
  Error Write(std::string_view page);

 private:
  const std::string dir_, name_;
  bool failing_ = false;  // the last write failed (and was told)
};

}  // namespace evr::metrics
