#pragma once
// A network whose rules are signed gives access through its newest verified
// version, not through the control plane's lists: this machine works out
// itself, for its own endpoint id, what every other device may do here.
//
//   signed access   permissions: for every Active Client device, the OR of
//                   the access rules from a selector matching it to one
//                   matching this machine (an Agent); ports: the port rules'
//                   grants to this machine. Present and empty while the
//                   rules are known to be signed but none is verified.
//   run-as input    the rules' run-as part and this machine's tags there
//
// The follower of the rules (mesh/trust/rules_follow.hpp) keeps the keeper
// in step with the control plane; the apply task derives everything again
// whenever the keeper's rules change and at least every 30 seconds, so that
// what depends on the time (a device whose age passed) takes effect.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/task_group.hpp"
#include "daemon/run/agent.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::daemon {

inline constexpr auto rules_recheck_interval = std::chrono::seconds(30);

std::optional<SignedAccess> derive_signed_access(mesh::rules::Keeper& keeper, const proto::EndpointId& me,
                                                 std::uint64_t now_ms);
std::optional<SignedRunAs> derive_run_as(mesh::rules::Keeper& keeper, const proto::EndpointId& me);

// Derives and writes once; true when the signed part changed.
bool apply_network_rules_once(mesh::rules::Keeper& keeper, Trust& trust, const proto::EndpointId& me);

struct NetworkRules {
  std::shared_ptr<mesh::rules::Keeper> keeper;
  // The rules follower; dropping it stops following.
  std::shared_ptr<TaskGroup> follow;
};

// Starts following, derives once before the first connection (a machine
// with signed rules and no cached access list starts removed), and spawns
// the apply task into `tasks`.
// `network` names the keeper (mesh/membership.hpp: rules_network_id).
NetworkRules start_network_rules(boost::asio::io_context& io, const mesh::RulesClient& client,
                                 const proto::Bytes32& network, const Agent& agent,
                                 const std::optional<std::filesystem::path>& state_dir, TaskGroup& tasks);

}  // namespace quorvel::daemon
