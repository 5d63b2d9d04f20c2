#pragma once
// Subnets behind machines. A machine offers them on quorvel/subnet/1 and the
// control plane lists the offers; nobody reaches one until an admin approves
// the pair (machine, subnet) in the signed rules and writes subnet rules
// that say who may reach which ports there. Approvals and rules exist only
// in signed rules, so that nobody but an admin can open a network.
//
//   admin -> control   Watch                    control -> admin   Offers(Offer[]) (first answer only is read)
//   admin -> control   Refuse { machine subnet } control -> admin   Done | Refused(ControlError)
//
// Approvals and rules take their numbers from the document's one counter,
// so a number names one entry of any kind. Among the approvals of one
// subnet, the first in list order is the machine tried first.

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/network_msg.hpp"
#include "proto/subnet_msg.hpp"

namespace quorvel::mesh::names {

inline constexpr std::size_t max_subnet_approvals = 500;
inline constexpr std::size_t max_subnet_rule_ranges = 64;
inline constexpr std::string_view subnets_need_signed_rules_text =
    "subnets need signed rules, so that nobody but an admin can open a network: an admin turns them on in the app, "
    "with Turn on signed rules under Network, Who decides";

// ---- the protocol --------------------------------------------------------------------

Task<Result<proto::SubnetAnswer>> ask_subnets(const Link& link, proto::SubnetRequest request, Duration limit);
// The offers as the control plane lists them, each with its refused mark.
Task<Result<std::vector<proto::Offer>>> subnet_request(const Link& link, Duration limit);
Task<Result<void>> refuse_subnet(const Link& link, proto::EndpointId machine, proto::Subnet subnet, Duration limit);

// "unexpected answer: " and the answer's diagnostic form.
Error unexpected_subnet_answer(const proto::SubnetAnswer& answer);

// ---- the draft -----------------------------------------------------------------------

// The approval already there is returned unchanged.
Result<rules::Approval> draft_approve_subnet(rules::Draft& draft, const proto::EndpointId& machine,
                                             const proto::Subnet& subnet);
Result<rules::SubnetRule> draft_add_subnet_rule(rules::Draft& draft, const rules::SubnetRuleSpec& spec);
Result<rules::SubnetRule> draft_remove_subnet_rule(rules::Draft& draft, std::uint64_t number);
Result<rules::Approval> draft_unapprove_subnet(rules::Draft& draft, std::uint64_t number);
// Moves the approval to the place of the first approval of the same subnet.
Result<rules::Approval> draft_prefer_approval(rules::Draft& draft, std::uint64_t number);
Result<proto::PortRule> draft_remove_port_rule(rules::Draft& draft, std::uint64_t number);

// A person stored as "#n" shown by their e-mail address.
proto::Selector selector_with_person_emails(const rules::Directory& directory, const proto::Selector& selector);

struct SubnetView {
  std::vector<rules::Approval> approved;
  // People in `from` by their e-mail addresses.
  std::vector<rules::SubnetRule> rules;
  std::vector<proto::Offer> offers;
  // The network has signed rules and the view comes from them.
  bool signed_rules = false;
};
// Approvals and rules of the draft (`offers` empty).
SubnetView draft_subnet_view(const rules::Draft& draft);

// ---- the admin's road ----------------------------------------------------------------

// One edit of the signed rules with the road's five tries; `not_signed` is
// the refusal of a network whose rules are not signed.
using SubnetEdit = std::function<Result<void>(rules::Draft&)>;
Task<Result<void>> edit_rules_only(const Link& link, Duration limit, SubnetEdit edit, std::string_view not_signed);

Task<Result<rules::Approval>> approve_subnet(const Link& link, proto::EndpointId machine, proto::Subnet subnet,
                                             Duration limit);
Task<Result<rules::Approval>> unapprove_subnet(const Link& link, std::uint64_t number, Duration limit);
Task<Result<rules::Approval>> prefer_subnet_approval(const Link& link, std::uint64_t number, Duration limit);
Task<Result<rules::SubnetRule>> add_subnet_rule(const Link& link, rules::SubnetRuleSpec spec, Duration limit);
Task<Result<rules::SubnetRule>> remove_subnet_rule(const Link& link, std::uint64_t number, Duration limit);
Task<Result<SubnetView>> list_subnets(const Link& link, Duration limit);

// Whether this device may see the rules' approvals: an admin of the newest
// version, which carries its list of people. Otherwise none, or "only admin
// devices can do this" when the keeper knows the rules to be signed.
Task<Result<std::optional<rules::Draft>>> admin_view_draft(const Link& link);

}  // namespace quorvel::mesh::names
