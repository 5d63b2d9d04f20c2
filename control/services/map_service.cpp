/*
 * Plugs the connection map into the control server: the service class passes an admin's two
 * requests on to the connection map functions and wraps their results as control answers, while
 * errors go back as refusals.
 */
#include "control/services/map_service.hpp"

#include <memory>

#include "control/server/map_service.hpp"
#include "control/services/connection_map.hpp"

namespace quorvel::services {
namespace {

class ConnectionMapService final : public server::MapService {
 public:
  // Reads only the network of the admin passed in; this method checks no rights itself.
  server::Answered connection_map(const server::ControlServer& server, const server::Caller& admin) override {
    auto map = read_connection_map(server, admin.network);
    if (!map) return server::refuse(std::move(map).error());
    return proto::ControlAnswer{proto::control_answer::ConnectionMap{std::move(*map)}};
  }
  server::Answered report_now(const server::ControlServer& server, const server::Caller& admin,
                              const proto::control_request::ReportNow& request) override {
    auto answers = ask_report_now(server, admin, request.device, request.other);
    if (!answers) return server::refuse(std::move(answers).error());
    return proto::ControlAnswer{proto::control_answer::ReportNow{std::move(*answers)}};
  }
};

}  // namespace

void install_connection_map(const server::ControlServer& server) {
  // Until this has run, the server does not have this service to call.
  server::set_map_service(server, std::make_shared<ConnectionMapService>());
}

}  // namespace quorvel::services
