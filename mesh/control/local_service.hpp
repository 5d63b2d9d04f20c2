#pragma once
// The desktop's controls of this computer's network service: three switches
// of its private network, the reading of its state for the page, and leaving
// together with the application. Each goes through the service pipe client
// (mesh/control/service_pipe.hpp) and gives what its routine gives: the
// group's state, nothing when no service answers, or an error.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/service_pipe.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// "Reach my local network directly" (request 11).
Task<Result<std::optional<ip::service_answer::ExitState>>> set_local_network_direct(const ServicePipe& pipe,
                                                                                     bool direct);
// Let the network's name servers answer all names (request 6).
Task<Result<std::optional<ip::service_answer::NamesState>>> set_all_names(const ServicePipe& pipe, bool all);
// Use subnets (request 8).
Task<Result<std::optional<ip::service_answer::SubnetsState>>> set_subnets(const ServicePipe& pipe, bool use);

// What the page shows; without a state the service does not run here.
struct PrivateNetworkView {
  std::optional<ServiceStatus> state;
  std::optional<ip::service_answer::NamesState> names;
  std::optional<ip::service_answer::SubnetsState> subnets;
  std::optional<ip::service_answer::ExitState> exit;
};

// The status question's failure as one text, or the view. The names and
// subnets are asked only while the private network is on; the detail
// questions fail silently.
Task<expected<PrivateNetworkView, std::string>> read_private_network(const ServicePipe& pipe);

// Makes the service leave when it belongs to the network of `control`;
// failures are logged, never returned: the application leaves regardless.
// True when the service did leave.
Task<bool> leave_network_service(const ServicePipe& pipe, proto::EndpointId control);

}  // namespace quorvel::mesh
