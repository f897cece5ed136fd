// The version text of this build ("evr-3.6.9-3"), set by the build system.
#pragma once

#ifndef EVR_BUILD_VERSION
#define EVR_BUILD_VERSION "evr-3.6.9-3"
#endif

namespace evr {
inline constexpr char kBuildVersion[] = EVR_BUILD_VERSION;
}  // namespace evr
