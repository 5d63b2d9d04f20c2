#pragma once
// Completing a join from the control plane's answer: control.toml is
// written first, then the keeper of the network's signed rules takes the
// ticket's rules part and catches up with the control plane. When a step
// after the file was written fails, the file is put back as it was (or
// removed when there was none), and with rules that do not verify the keeper
// too.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/membership.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_answer.hpp"
#include "proto/member.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view join_log_target = "quorvel_mesh::trust::client";

// What a join ticket says of the control plane.
struct TicketControl {
  proto::EndpointId control{};
  proto::DeviceAddrs control_addrs;
  std::optional<proto::TicketTrust> trust;
};

struct JoinedNetwork {
  std::string network;
  proto::Device device;  // as the network's rules show it, when they can
  // The network's name, when its signed rules give one.
  std::optional<std::string> name;
};

// The place a device claims: Agent a Machine; Client a Service when its host
// name ends with "-network" (the network service's), an App otherwise.
proto::Place claim_place(const proto::Device& device);

// The membership a Joined answer makes; `old` keeps own_routes when it names
// the same control plane.
Membership membership_of(const proto::control_answer::Joined& joined, const TicketControl& ticket,
                         const std::optional<Membership>& old);

// Errors: "invalid control plane ID: ...", ControlRefused for an Error
// answer, "unexpected response: ...", the file's, the keeper's, rules that
// do not verify. A control plane that cannot give the rules now does not
// stop the join (it is logged; the rules are checked later). `limit` bounds
// each connection to the control plane for the rules.
Task<Result<JoinedNetwork>> join_network(proto::ControlAnswer answer, TicketControl ticket,
                                         std::filesystem::path state_dir, std::shared_ptr<p2p::Endpoint> endpoint,
                                         Duration limit = control_answer_wait);

}  // namespace quorvel::mesh
