#pragma once
// Exits: machines through which members send their internet traffic. The
// machine's own administrator offers it there (OfferExit on
// quorvel/subnet/1); nobody uses an offer until an admin approves the
// machine in the signed rules and writes exit rules saying who may leave
// through which exits. Exits exist only in signed rules.
//
//   admin -> control   WatchExits            control -> admin   Exits(ExitOffer[]) (first answer only is read)
//   admin -> control   RefuseExit { machine } control -> admin   Done | Refused(ControlError)
//
// The first approved exit in list order is the one tried first.

#include <cstdint>
#include <vector>

#include "mesh/names/subnets.hpp"

namespace quorvel::mesh::names {

inline constexpr std::size_t max_exit_approvals = 100;
inline constexpr std::string_view exits_need_signed_rules_text =
    "exits need signed rules, so that nobody but an admin can let traffic leave through a machine: an admin turns "
    "them on in the app, with Turn on signed rules under Network, Who decides";
inline constexpr std::string_view exits_unknown_text =
    "the control plane does not know about exits yet; it may need an update";

Task<Result<std::vector<proto::ExitOffer>>> ask_exits(const Link& link, Duration limit);
Task<Result<void>> refuse_exit(const Link& link, proto::EndpointId machine, Duration limit);

Result<rules::ExitApproval> draft_approve_exit(rules::Draft& draft, const proto::EndpointId& machine);
Result<rules::ExitApproval> draft_unapprove_exit(rules::Draft& draft, std::uint64_t number);
Result<rules::ExitApproval> draft_prefer_exit(rules::Draft& draft, std::uint64_t number);
// The new rule with the spec as the caller gave it, not its stored form.
Result<rules::ExitRule> draft_add_exit_rule(rules::Draft& draft, const rules::ExitRuleSpec& spec);
Result<rules::ExitRule> draft_remove_exit_rule(rules::Draft& draft, std::uint64_t number);
// The approvals unchanged; the rules with people by their e-mail addresses.
rules::Exits exits_with_person_emails(const rules::Draft& draft);

struct ExitView {
  std::vector<rules::ExitApproval> approved;
  std::vector<rules::ExitRule> rules;
  std::vector<proto::ExitOffer> offers;
  // Approving an exit needs signed rules: without them the lists above
  // other than the offers stay empty.
  bool signed_rules = false;
};

Task<Result<rules::ExitApproval>> approve_exit(const Link& link, proto::EndpointId machine, Duration limit);
Task<Result<rules::ExitApproval>> unapprove_exit(const Link& link, std::uint64_t number, Duration limit);
Task<Result<rules::ExitApproval>> prefer_exit(const Link& link, std::uint64_t number, Duration limit);
Task<Result<rules::ExitRule>> add_exit_rule(const Link& link, rules::ExitRuleSpec spec, Duration limit);
Task<Result<rules::ExitRule>> remove_exit_rule(const Link& link, std::uint64_t number, Duration limit);
Task<Result<ExitView>> list_exits(const Link& link, Duration limit);

}  // namespace quorvel::mesh::names
