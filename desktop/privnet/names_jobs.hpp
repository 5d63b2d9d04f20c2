#pragma once
// The jobs behind the buttons of the Names, Subnets and Exits pages and the
// access page's removal of a rule. Each is the asynchronous function the
// page's job wrapper runs: it reads, changes once and writes back, and its
// outcome (a sentence or a value, or the error with its causes) is what the
// page shows. Every control-plane step has 20 seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/names/dns_change.hpp"
#include "mesh/names/exits.hpp"
#include "mesh/names/subnets.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::desktop {

inline constexpr auto page_step_limit = std::chrono::seconds(20);
inline constexpr auto server_lookup_limit = std::chrono::seconds(5);

// ---- names ---------------------------------------------------------------------------

// The current settings, the one change, the check, and the write guarded by
// the revision read first. Each job holds what it is given for its whole run.
Task<Result<proto::dns::DnsState>> run_dns_change(mesh::names::Link link, mesh::names::DnsChange change);

// Addresses of a host name on this computer; empty when it has none.
using HostLookup = std::function<Task<Result<std::vector<proto::IpAddr>>>(std::string host)>;
HostLookup system_host_lookup();

// A typed server; a server named without its address ("tls://dns.example",
// "dns.example:5353") is looked up here, at most 5 seconds.
Task<Result<proto::dns::UpstreamServer>> server_from_text(std::string text, const HostLookup& lookup);
Task<Result<proto::dns::DnsState>> add_server_job(mesh::names::Link link, std::string text,
                                                  std::optional<std::string> domain,
                                                  HostLookup lookup = system_host_lookup());

// ---- subnets -------------------------------------------------------------------------

namespace subnet_action {
struct Approve {
  proto::EndpointId machine{};
};
struct Refuse {
  proto::EndpointId machine{};
};
struct Unapprove {
  std::uint64_t number = 0;
};
struct Prefer {
  std::uint64_t number = 0;
};
}  // namespace subnet_action
using SubnetAction =
    std::variant<subnet_action::Approve, subnet_action::Refuse, subnet_action::Unapprove, subnet_action::Prefer>;

// "{subnet} behind {name} is approved", "... is refused", "... cannot be used
// any more", "{name} is tried first for {subnet}".
Task<Result<std::string>> run_subnet_action(const mesh::names::Link& link, SubnetAction action, std::string name,
                                            proto::Subnet subnet);

namespace rule_removal {
struct SubnetRule {
  std::uint64_t number = 0;
};
struct PortRule {
  std::uint64_t number = 0;
};
}  // namespace rule_removal
using RuleRemoval = std::variant<rule_removal::SubnetRule, rule_removal::PortRule>;
using RemovedRule = std::variant<mesh::rules::SubnetRule, proto::PortRule>;

// A rule for ports goes from the signed rules when the network has them,
// else by the plain request on quorvel/network/1.
Task<Result<RemovedRule>> remove_access_page_rule(const mesh::names::Link& link, RuleRemoval removal);

// Returns once the control plane lists the offer (refused or not), asking
// again a second after each list without it; the caller bounds the wait.
Task<Result<void>> wait_for_subnet_offer(const mesh::names::Link& link, proto::EndpointId machine,
                                         proto::Subnet subnet);

// ---- exits ---------------------------------------------------------------------------

namespace exit_action {
struct Approve {
  proto::EndpointId machine{};
};
struct Refuse {
  proto::EndpointId machine{};
};
struct Unapprove {
  std::uint64_t number = 0;
};
struct Prefer {
  std::uint64_t number = 0;
};
struct RemoveRule {
  std::uint64_t number = 0;
};
}  // namespace exit_action
using ExitAction = std::variant<exit_action::Approve, exit_action::Refuse, exit_action::Unapprove,
                                exit_action::Prefer, exit_action::RemoveRule>;

Task<Result<mesh::names::ExitView>> refresh_exits(const mesh::names::Link& link);
// "{name} is an exit now", "{name} is refused as an exit", "{name} is not an
// exit any more", "{name} is tried first", "Rule removed".
Task<Result<std::string>> run_exit_action(const mesh::names::Link& link, ExitAction action, std::string name);
// "Rule added: " and the rule's description.
Task<Result<std::string>> add_exit_rule_job(const mesh::names::Link& link, mesh::rules::ExitRuleSpec spec);
// "Everybody may leave through any exit", "role:member may leave through gateway".
std::string describe_exit_rule(const mesh::rules::ExitRuleSpec& spec);

}  // namespace quorvel::desktop

namespace quorvel::desktop {

// ---- the access page's rules ---------------------------------------------------------

namespace rule_addition {
struct ForDevices {
  proto::Selector from;
  proto::Selector to;
  proto::Permissions allow;
};
struct ForPorts {
  proto::PortRuleSpec spec;
};
struct ForSubnet {
  mesh::rules::SubnetRuleSpec spec;
};
// A host named in a machine's own network: one subnet rule for each address found.
struct ForHostBehind {
  std::string name;
  proto::Ports ports;
  proto::Selector from;
};
}  // namespace rule_addition
using RuleAddition = std::variant<rule_addition::ForDevices, rule_addition::ForPorts, rule_addition::ForSubnet,
                                  rule_addition::ForHostBehind>;

// Rules between devices and for ports go to the signed rules when the
// network has them, else by the plain request; subnet rules only to signed
// rules. Rules added for earlier addresses of a host stay when a later one fails.
Task<Result<void>> add_access_page_rule(const mesh::names::Link& link, RuleAddition addition,
                                        std::vector<proto::EndpointId> machines,
                                        std::vector<mesh::rules::Approval> approvals);

}  // namespace quorvel::desktop
