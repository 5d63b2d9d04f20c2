#include "daemon/run/served_protocols.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/devices/device_service.hpp"
#include "daemon/run/agent_connection.hpp"
#include "daemon/run/ports.hpp"
#include "daemon/run/proof_gate.hpp"
#include "daemon/usb/usb_service.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/names/behind.hpp"
#include "mesh/packed_stream.hpp"
#include "mesh/session/device_session.hpp"

namespace quorvel::daemon {
namespace {

constexpr auto upgrade_limit = std::chrono::seconds(15);

const Logger& upgrade_log() {
  static const Logger l = log_for("quorvel_mesh::upgrade");
  return l;
}

std::shared_ptr<DevicePorts> device_ports(const Agent& agent) {
  auto ports = std::make_shared<DevicePorts>();
  ports->sysfs = agent.sysfs;
  for (const auto& path : agent.extra_serial_ports)
    ports->extra_ports.push_back({path.string(), proto::serial_port_kind::Unknown{}});
  return ports;
}

}  // namespace

std::vector<std::string> served_protocol_names() {
  return {std::string(mesh::packed_agent_protocol), std::string(mesh::agent_protocol),
          std::string(port_protocol),               std::string(ip_protocol),
          std::string(mesh::trust_protocol_name),   std::string(mesh::upgrade_protocol),
          std::string(mesh::session::device_protocol),       std::string(usb_protocol),
          std::string(mesh::names::behind_protocol_name)};
}

Task<void> NotServedYet::accept(std::shared_ptr<p2p::Connection> conn) {
  auto guard = co_await admit_connection(agent_, conn, admits_);
  if (!guard) co_return;
  conn->close(0, fmt::format("{} is not served by this agent yet", protocol_));
}

Task<void> Upgrades::accept(std::shared_ptr<p2p::Connection> conn) {
  return serve_upgrade_connection(*this, std::move(conn));
}

Task<void> serve_upgrade_connection(Upgrades& door, std::shared_ptr<p2p::Connection> conn) {
  auto place = door.places->try_acquire();
  if (!place) {
    conn->close(busy_code, busy_reason);
    co_return;
  }
  auto talked = co_await with_timeout(upgrade_limit, accept_upgrade_connection(door.host, conn));
  if (talked) co_return;
  if (talked.error().kind() == ErrorKind::timed_out) {
    if (!conn->close_reason()) conn->close(408, "idle");
  } else {
    upgrade_log().info("a question about updates failed: {} peer={}", talked.error().text(),
                       crypto::format_endpoint_id(conn->remote_id()));
  }
}

void register_protocols(p2p::Router& router, const Agent& agent, std::shared_ptr<p2p::ProtocolHandler> rules,
                        std::shared_ptr<upgrade::Machine> updates, std::shared_ptr<p2p::ProtocolHandler> ip,
                        std::shared_ptr<p2p::ProtocolHandler> behind) {
  const auto names = served_protocol_names();
  auto agents = std::make_shared<AgentService>(agent);
  for (const auto& name : names) {
    if (name == mesh::packed_agent_protocol || name == mesh::agent_protocol) {
      router.add(name, agents);
    } else if (name == mesh::trust_protocol_name) {
      if (rules) router.add(name, rules);
    } else if (name == mesh::upgrade_protocol) {
      if (rules && updates) router.add(name, std::make_shared<Upgrades>(updates));
    } else if (name == ip_protocol && ip) {
      router.add(name, ip);
    } else if (name == mesh::names::behind_protocol_name && behind) {
      router.add(name, behind);
    } else if (name == mesh::session::device_protocol) {
      router.add(name, std::make_shared<DeviceService>(agent, device_ports(agent)));
    } else if (name == usb_protocol) {
      router.add(name, std::make_shared<UsbService>(agent));
    } else if (name == port_protocol) {
      router.add(name, std::make_shared<PortService>(agent));
    } else {
      router.add(name, std::make_shared<NotServedYet>(agent, name, admits_with_permissions));
    }
  }
}

}  // namespace quorvel::daemon
