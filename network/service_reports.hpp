#pragma once
// What the local pipe answers about the service: the status record and the
// reports on names, subnets, the exit and HTTPS trust, each built under the
// service lock from the state and, while it runs, the running network's
// published states. Leaving the network and the LAN switch live here too.

#include "base/error.hpp"
#include "ip/network_service.hpp"
#include "mesh/control/service_pipe.hpp"
#include "network/service_state.hpp"

namespace quorvel::network {

mesh::ServiceStatus build_service_status(const ServiceState& state);

ip::service_answer::NamesState names_report(const ServiceState& state);
ip::service_answer::SubnetsState subnets_report(const ServiceState& state);
ip::service_answer::ExitState exit_report(const ServiceState& state);

// Changes `lan` of the exit setting, saved first.
Result<void> set_exit_lan(ServiceState& state, bool lan);

// Forgets the membership: trust-https, signed_rules, control.toml,
// network_map, network_dns, block-lists/ and device.key go; the other
// settings stay. Stops at the first error it reports.
Result<void> leave_network(ServiceState& state);

}  // namespace quorvel::network
