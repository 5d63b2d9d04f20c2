#pragma once
// Where the connection map plugs into the dispatcher: ConnectionMap and
// ReportNow of quorvel/control/4 are answered by the connection-map code,
// installed at start-up with set_map_service. Both are plain calls (they
// must not wait); the caller passed require_admin. Until one is installed
// they are refused with Invalid "this control plane keeps no connection map".

#include <memory>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "proto/control_request.hpp"

namespace quorvel::server {

class MapService {
 public:
  virtual ~MapService() = default;
  virtual Answered connection_map(const ControlServer& server, const Caller& admin) = 0;
  virtual Answered report_now(const ControlServer& server, const Caller& admin,
                              const proto::control_request::ReportNow& request) = 0;
};

void set_map_service(const ControlServer& server, std::shared_ptr<MapService> service);
std::shared_ptr<MapService> map_service_of(const ControlServer& server);

}  // namespace quorvel::server
