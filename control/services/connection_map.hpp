#pragma once
// The control server's side of the connection map that admins ask for:
// "report now" for a device and the other end of its connections, and the
// map drawn from the halves that devices hand in on their watch streams
// (server/reports.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "proto/half.hpp"

namespace quorvel::services {

// Asks `device` of the caller's network (and, for a device as the other end,
// that device too) to report at once; no end asks about every connection.
// NotFound "no such device in this network", Invalid "an end this control
// plane does not know".
server::Refusable<std::vector<proto::ReportNowAnswer>> ask_report_now(const server::ControlServer& server,
                                                                      const server::Caller& caller,
                                                                      const proto::EndpointId& device,
                                                                      const std::optional<proto::OtherEnd>& end);

// The network's map: its settings, its devices with live presence sorted by
// name, its connections and its changes.
server::Refusable<proto::ConnectionMap> read_connection_map(const server::ControlServer& server,
                                                            const std::string& network);

}  // namespace quorvel::services
