// The metrics page as a file for a node exporter's textfile collector: the
// page is written to a file created anew (exclusively) under a temporary name
// in the same directory and renamed over the page's name, so a reader sees the
// old page or the new one, never a part, and nothing another user placed under
// the temporary name is ever written through.
// The temporary name does not end in ".prom", so collectors skip it. Safe
// from any thread for different names; one writer per name.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace evr::metrics {

// The name the daemon's page has in the textfile directory.
inline constexpr char kTextfileName[] = "eventrelay.prom";

// Writes page to dir/name (mode 0644) by way of a temporary file.
Error WriteTextfile(const std::string& dir, std::string_view name, std::string_view page);

}  // namespace evr::metrics
