#pragma once
// The connection map as the control protocol's ConnectionMap and ReportNow
// requests reach it: installed in the server at start-up.

#include "control/server/control_server.hpp"

namespace quorvel::services {

void install_connection_map(const server::ControlServer& server);

}  // namespace quorvel::services
