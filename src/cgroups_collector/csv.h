// The store's files: one record of comma-separated fields per file, written
// whole or not at all. Safe from any thread (each call uses its own file).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace evr::cgroups_collector {

// One-record CSV files: the fields joined by commas and one line feed; the
// file is created 0600 (or truncated), synced to disk and closed.
Error writeCSV(const std::string& path, const std::vector<std::string>& record);
// The first record (empty lines before it skipped); an empty file gives no
// record and no error.
Result<std::vector<std::string>> readCSV(const std::string& path);

}  // namespace evr::cgroups_collector
