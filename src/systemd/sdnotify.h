// Service-manager notification over the NOTIFY_SOCKET datagram socket.
// Each call opens and closes its own connection; safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace evr::systemd {

// Sends state (e.g. "READY=1") as one datagram to $NOTIFY_SOCKET; a leading
// "@" names an abstract-namespace address.
Error SdNotify(std::string_view state);

// The same with one descriptor attached (SCM_RIGHTS), as FDSTORE=1 needs.
Error SdNotifyWithFd(std::string_view state, int fd);

}  // namespace evr::systemd
