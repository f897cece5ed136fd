// Installed version of a system package, asked from the package managers
// ("rpm", then "dpkg-query"), which are run directly without a shell.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace evr::api::packages {

// The version of package name: standard output of the query, unchanged.
// Logs what it asks and each failed answer. Uses the answers of an earlier
// Prefetch of the same name when there is one (waiting for them if needed).
Result<std::string> Version(std::string_view name);

// Starts asking the package managers about name in the background, so that a
// later Version(name) finds the answers ready; the first Version call of that
// name takes them. Logs nothing. Does nothing while answers are still waiting
// to be taken.
void Prefetch(std::string_view name);

// Runs argv[0] (looked up in PATH) with the arguments and returns its
// standard output; fails when it can't start or exits with a non-zero status.
// Standard error is discarded.
Result<std::string> Output(const std::vector<std::string>& argv);

}  // namespace evr::api::packages
