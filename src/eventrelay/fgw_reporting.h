// Error reporting and rotation traces of the file gateway, on the process's
// error-reporting client code. Installed once at start-up, before the API
// client (and so the gateway writer) is created.
#pragma once

namespace evr::eventrelay {

void InstallGatewayReporting();

}  // namespace evr::eventrelay
