/*
 * Keeps the installed connection-map service in a slot belonging to the server and passes the two
 * map requests on to it, or refuses them while the slot is empty.
 */
#include "control/server/map_service.hpp"

#include <mutex>

#include "control/server/families.hpp"

namespace quorvel::server {

namespace {

// The mutex guards only the pointer, not the calls made through it.
struct MapSlot {
  std::mutex mutex;
  std::shared_ptr<MapService> service;
};

Answered no_map() { return refuse(ControlErrorCode::Invalid, "this control plane keeps no connection map"); }

}  // namespace

void set_map_service(const ControlServer& server, std::shared_ptr<MapService> service) {
  auto slot = server.part<MapSlot>();
  std::lock_guard lock(slot->mutex);
  slot->service = std::move(service);
}

std::shared_ptr<MapService> map_service_of(const ControlServer& server) {
  auto slot = server.part<MapSlot>();
  std::lock_guard lock(slot->mutex);
  // Returns a copy, so a request keeps its service alive and runs without the lock even if another
  // one is installed meanwhile.
  return slot->service;
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ConnectionMap&) {
  auto service = map_service_of(server);
  return service ? service->connection_map(server, admin) : no_map();
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ReportNow& request) {
  auto service = map_service_of(server);
  return service ? service->report_now(server, admin, request) : no_map();
}

}  // namespace quorvel::server
