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
//   machines        the other active machines that a machine rule links
//                   with this one, their ports both ways and numbers, and
//                   this machine's own number
//   run-as input    the rules' run-as part and this machine's tags there
//   behind, exits   what the rules let people's active devices reach behind
//                   this machine and who may leave through it: only what this
//                   machine offers (its subnet_offers, its exit_offer) and an
//                   admin approved
//   approved        those approved subnets themselves, and the network's
//                   admin devices, who may look up names in them without a
//                   subnet rule of their own
//
// The follower of the rules (mesh/trust/rules_follow.hpp) keeps the keeper
// in step with the control plane; the apply task derives everything again
// whenever the keeper's rules or this machine's offers change and at least
// every 30 seconds, so that what depends on the time (a device whose age
// passed) takes effect.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "daemon/run/agent.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::daemon {

inline constexpr auto rules_recheck_interval = std::chrono::seconds(30);

// What this machine offers now; an approval of anything else gives nobody
// anything.
struct MachineOffers {
  std::vector<proto::Subnet> subnets;
  bool exit = false;
};
// The offers as the running daemon follows them; none: nothing is offered.
struct OfferWatches {
  std::optional<Watch<std::vector<proto::Subnet>>> subnets;
  std::optional<Watch<bool>> exit;
};

// One derivation per part of the trust state that the signed rules fill;
// each reads the rules in force and writes nothing. Without rules in force
// the signed access and the run-as input are present and empty while the
// network's rules are known to be signed (absent otherwise), and every other
// part is empty.
std::optional<SignedAccess> derive_signed_access(mesh::rules::Keeper& keeper, const proto::EndpointId& me,
                                                 std::uint64_t now_ms);
// Only an active machine is paired with other machines.
PrivateMachines derive_machines(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms);
ExitUsers derive_exit_users(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms,
                            const MachineOffers& offers);
BehindTable derive_behind(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms,
                          const MachineOffers& offers);
std::optional<SignedRunAs> derive_run_as(mesh::rules::Keeper& keeper, const proto::EndpointId& me);
// Admin devices are people's devices (App) whose role, and their person's,
// is admin, and that the network's device age has not passed.
ApprovedSubnets derive_approved(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms,
                                const MachineOffers& offers = {});

// Derives and writes every part once, in the apply task's order; true when
// the signed access changed (present or absent, permissions or ports), which
// the task logs. A change of the machines, exit users or what lies behind
// alone wakes the connections but logs nothing.
bool apply_network_rules_once(mesh::rules::Keeper& keeper, Trust& trust, const proto::EndpointId& me,
                              const MachineOffers& offers = {});

// Whether a rule between machines lets the first machine reach the second:
// both are machines (Agents), and each side names its machine by name or by
// tag, byte for byte. "*", roles and people never name a machine.
bool machine_rule_applies(const proto::Device& first, const proto::Device& second,
                          const mesh::rules::MachineRuleSpec& rule);

// The log line of an apply that changed the signed part; a field without a
// value (no version held, no signed part) is left out.
std::string applied_line(const std::shared_ptr<const mesh::rules::CheckedRules>& rules,
                         const std::optional<SignedAccess>& access);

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
                                 const std::optional<std::filesystem::path>& state_dir, TaskGroup& tasks,
                                 OfferWatches offers = {});

}  // namespace quorvel::daemon
