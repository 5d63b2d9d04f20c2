/*
 * Builds and signs a network's first rules with one approved subnet and a rule that opens one port
 * of it, and on request an approved exit with its rule. The result is a proposal that the test
 * sends itself; nothing is stored here.
 */
#include "control/world/subnet_rules.hpp"

namespace quorvel::testing {

proto::TrustRequest subnet_version(World& world, const WorldDevice& admin, const WorldDevice& machine,
                                   const std::string& computer, bool exit, std::uint16_t port,
                                   std::string_view network) {
  auto draft =
      must(mesh::rules::first_signed_rules(world.overview(admin.id()), admin.id(), mesh::rules::unix_now_ms()));
  const auto subnet = must(proto::Subnet::parse(network));
  mesh::rules::Approval approval;
  // Each entry takes its number from the document it is added to.
  approval.id = mesh::rules::take_number(draft.document);
  approval.machine = machine.id();
  approval.subnet = subnet;
  draft.document.subnets.approved.push_back(approval);
  mesh::rules::SubnetRule rule;
  rule.id = mesh::rules::take_number(draft.document);
  rule.spec.from = proto::selector::Device{computer};
  rule.spec.to = subnet;
  // A range with equal ends: 443 gives 443 to 443.
  rule.spec.ports = proto::Ports{{{port, port}}};
  draft.document.subnets.rules.push_back(rule);
  if (exit) {
    mesh::rules::ExitApproval approved;
    approved.id = mesh::rules::take_number(draft.document);
    approved.machine = machine.id();
    draft.document.exits.approved.push_back(approved);
    mesh::rules::ExitRule through;
    through.id = mesh::rules::take_number(draft.document);
    through.spec.from = proto::selector::Device{computer};
    through.spec.via = proto::selector::Device{machine.name};
    draft.document.exits.rules.push_back(through);
  }
  // Null in place of a current version, as this is the first.
  auto version = must(mesh::rules::make_next_version(std::move(draft), nullptr, admin.endpoint->secret_key()));
  if (!version) throw std::runtime_error("the first version changes nothing");
  return propose_request(*version);
}

}  // namespace quorvel::testing
