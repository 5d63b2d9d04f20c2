/*
 * Carries the admin's side of opening networks behind machines: it asks the control plane for the
 * offers and turns each approval, preference or rule into an edit of the signed rules. The draft
 * operations change a draft in memory and send nothing. The coroutines wrap one of them in
 * edit_subnets, which passes it to edit_rules_only and returns what the operation made. Approving
 * reads the offers first, so a pair that is not offered never reaches a draft. Listing joins two
 * sources: offers from the control plane, approvals and rules from a draft that is read but not
 * submitted.
 */
#include "mesh/names/subnets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/diag.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::mesh::names {

namespace sr = proto::subnet_request;
namespace sa = proto::subnet_answer;

namespace {

// Works on a copy, so the caller's link keeps its own limit. Needed for calls that take their
// limit from the link's client and not as an argument.
Link with_limit(const Link& link, Duration limit) {
  Link bounded = link;
  bounded.client.limit = limit;
  return bounded;
}

std::string own_ranges_text(const proto::Subnet& subnet) {
  return fmt::format("this network's own addresses are in {}; machines are reached by their names", subnet.to_string());
}

}  // namespace

// The last branch of both requests below: an answer that is neither the expected kind nor Refused,
// such as Done in reply to a Watch, becomes an error here and is not taken for success.
Error unexpected_subnet_answer(const proto::SubnetAnswer& answer) {
  return Error("unexpected answer: " + proto::diag_text(answer));
}

Task<Result<proto::SubnetAnswer>> ask_subnets(const Link& link, proto::SubnetRequest request, Duration limit) {
  // Held in this coroutine's frame, so the reference passed on stays valid until the awaited call
  // has finished.
  const proto::SubnetRequest asked = std::move(request);
  co_return co_await ask_control_plane<proto::SubnetAnswer>(link, subnet_topic, asked, limit);
}

Task<Result<std::vector<proto::Offer>>> subnet_request(const Link& link, Duration limit) {
  const proto::SubnetRequest watch = sr::Watch{};
  auto watching = watch_first<proto::SubnetAnswer>(link, subnet_topic, watch, limit);
  auto answer = co_await std::move(watching);
  if (!answer) co_return fail(std::move(answer).error());
  // The answer is a local, so its list can be moved out. Refused offers are not filtered here.
  if (auto* offers = std::get_if<sa::Offers>(&*answer)) co_return std::move(offers->offers);
  if (auto* refused = std::get_if<sa::Refused>(&*answer)) co_return fail(refusal_error(refused->error));
  co_return fail(unexpected_subnet_answer(*answer));
}

// Speaks to the control plane alone: no draft is opened, so this call edits no approval or rule in
// the signed document.
Task<Result<void>> refuse_subnet(const Link& link, proto::EndpointId machine, proto::Subnet subnet, Duration limit) {
  proto::SubnetRequest request = sr::Refuse{machine, subnet};
  auto asking = ask_subnets(link, std::move(request), limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  if (std::holds_alternative<sa::Done>(*answer)) co_return Result<void>{};
  if (auto* refused = std::get_if<sa::Refused>(&*answer)) co_return fail(refusal_error(refused->error));
  co_return fail(unexpected_subnet_answer(*answer));
}

// ---- the draft -----------------------------------------------------------------------

proto::Selector selector_with_person_emails(const rules::Directory& directory, const proto::Selector& selector) {
  // Only a User selector is looked up in the directory; the other kinds go back as they are.
  if (const auto* user = std::get_if<proto::selector::User>(&selector))
    return proto::selector::User{rules::resolve_person_ref(directory.people, user->email)};
  return selector;
}

Result<rules::Approval> draft_approve_subnet(rules::Draft& draft, const proto::EndpointId& machine,
                                             const proto::Subnet& subnet) {
  rules::Document& d = draft.document;
  // All checks come before the first change, so a refused approval leaves the draft as it was and
  // takes no number from the counter.
  QV_TRY(proto::subnet_offer_problem(subnet));
  if (proto::overlaps_own_ranges(subnet, d.ranges)) return fail(own_ranges_text(subnet));
  // The id alone is not enough: a device listed with another place, such as a client, does not
  // count.
  const bool member_machine = std::any_of(d.devices.begin(), d.devices.end(), [&](const rules::Member& m) {
    return m.id == machine && m.place == rules::Place::Machine;
  });
  if (!member_machine)
    return fail("only machines that belong to the network make others reachable; approve the machine first");
  auto& approved = d.subnets.approved;
  const auto held = std::find_if(approved.begin(), approved.end(),
                                 [&](const rules::Approval& a) { return a.machine == machine && a.subnet == subnet; });
  // Comes before the limit: with 500 approvals held, approving one of them again still succeeds,
  // and only a new pair is refused.
  if (held != approved.end()) return *held;
  if (approved.size() >= max_subnet_approvals) return fail("a network has at most 500 subnets");
  rules::Approval approval{rules::take_number(d), machine, subnet};
  // A new approval goes to the end, so its machine is tried after the others approved for the same
  // subnet until draft_prefer_approval moves it.
  approved.push_back(approval);
  return approval;
}

Result<rules::SubnetRule> draft_add_subnet_rule(rules::Draft& draft, const rules::SubnetRuleSpec& spec) {
  rules::Document& d = draft.document;
  // An empty list of ports is an error here and does not stand for all ports.
  if (spec.ports.ranges.empty()) return fail("a rule for a subnet must name at least one port");
  if (spec.ports.ranges.size() > max_subnet_rule_ranges) return fail("a rule can have at most 64 ports and ranges");
  QV_TRY(proto::subnet_offer_problem(spec.to));
  if (proto::overlaps_own_ranges(spec.to, d.ranges)) return fail(own_ranges_text(spec.to));
  // A subnet rule names devices only in `from`, since its target is a network; Any fills the place
  // of the second selector.
  QV_TRY(rules::check_devices_named(d.devices, spec.from, proto::selector::Any{}));
  // The number stays 0 until the person in `from` is resolved. A failed look-up then returns
  // before the counter has moved.
  rules::SubnetRule rule{0, spec};
  rule.spec.from = QV_TRY(rules::resolve_selector(draft.directory.people, spec.from));
  rule.id = rules::take_number(d);
  d.subnets.rules.push_back(rule);
  return rule;
}

SubnetView draft_subnet_view(const rules::Draft& draft) {
  SubnetView view;
  view.approved = draft.document.subnets.approved;
  // Each rule is copied, because the e-mail address belongs in the view only; the document must
  // keep the reference it stores.
  for (rules::SubnetRule rule : draft.document.subnets.rules) {
    rule.spec.from = selector_with_person_emails(draft.directory, rule.spec.from);
    view.rules.push_back(std::move(rule));
  }
  return view;
}

Result<rules::SubnetRule> draft_remove_subnet_rule(rules::Draft& draft, std::uint64_t number) {
  // Taken before the erase: the rule handed back shows its person by e-mail and, being in the
  // view, outlives the entry removed from the draft.
  const SubnetView view = draft_subnet_view(draft);
  const auto found = std::find_if(view.rules.begin(), view.rules.end(), [&](const auto& r) { return r.id == number; });
  if (found == view.rules.end()) return fail(fmt::format("rule {} not found", number));
  std::erase_if(draft.document.subnets.rules, [&](const rules::SubnetRule& r) { return r.id == number; });
  return *found;
}

Result<rules::Approval> draft_unapprove_subnet(rules::Draft& draft, std::uint64_t number) {
  auto& approved = draft.document.subnets.approved;
  // Looks among the approvals only, so the number of a rule is not found here, although both come
  // from one counter.
  const auto found = std::find_if(approved.begin(), approved.end(), [&](const auto& a) { return a.id == number; });
  if (found == approved.end()) return fail(fmt::format("there is no approved subnet with the number {}", number));
  // Copied first, because the erase makes `found` invalid.
  rules::Approval removed = *found;
  approved.erase(found);
  return removed;
}

Result<rules::Approval> draft_prefer_approval(rules::Draft& draft, std::uint64_t number) {
  auto& approved = draft.document.subnets.approved;
  const auto found = std::find_if(approved.begin(), approved.end(), [&](const auto& a) { return a.id == number; });
  if (found == approved.end()) return fail(fmt::format("there is no approved subnet with the number {}", number));
  // The search ends at `found`. When no earlier approval has the same subnet, `first` equals
  // `found` and the rotation changes nothing.
  const auto first = std::find_if(approved.begin(), found, [&](const auto& a) { return a.subnet == found->subnet; });
  // The approvals between move one place back.
  std::rotate(first, found, found + 1);
  // After the rotation `first` points at the preferred approval. With approvals 4, 7 and 9, where
  // 4 and 9 share a subnet, preferring 9 gives 9, 4, 7.
  return *first;
}

Result<proto::PortRule> draft_remove_port_rule(rules::Draft& draft, std::uint64_t number) {
  auto& ports = draft.document.ports;
  const auto found = std::find_if(ports.begin(), ports.end(), [&](const auto& r) { return r.id == number; });
  if (found == ports.end()) return fail(fmt::format("rule {} not found", number));
  // A copy made for the caller: both ends can name a person, so both are shown by e-mail, while
  // the erase works on the draft itself.
  proto::PortRule shown = *found;
  shown.spec.from = selector_with_person_emails(draft.directory, shown.spec.from);
  shown.spec.to = selector_with_person_emails(draft.directory, shown.spec.to);
  std::erase_if(ports, [&](const proto::PortRule& r) { return r.id == number; });
  return shown;
}

// ---- the admin's road ----------------------------------------------------------------

Task<Result<void>> edit_rules_only(const Link& link, Duration limit, SubnetEdit edit, std::string_view not_signed) {
  const Link bounded = with_limit(link, limit);
  // The text is copied because a string_view does not keep its characters alive while this
  // coroutine is suspended.
  const std::string refusal(not_signed);
  DraftChange change = std::move(edit);
  auto editing = edit_signed_rules(bounded.client, bounded.network, std::move(change));
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  // This outcome arrives as a value, not as an error. Without the check, a network without signed
  // rules would be reported as edited.
  if (*edited == Edited::not_signed) co_return fail(refusal);
  co_return Result<void>{};
}

namespace {

// The road with a draft operation whose result the last try keeps.
template <class T, class Op>
Task<Result<T>> edit_subnets(const Link& link, Duration limit, Op op) {
  std::optional<T> made;
  // Holds references to `made` and `op`, so both must outlive the edit; they do, as this coroutine
  // awaits it to the end. An operation that fails leaves through QV_TRY before `made` is assigned.
  SubnetEdit edit = [&](rules::Draft& draft) -> Result<void> {
    made = QV_TRY(op(draft));
    return {};
  };
  auto editing = edit_rules_only(link, limit, std::move(edit), subnets_need_signed_rules_text);
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  // Relies on a successful edit having run the lambda to its end, which is what fills `made`.
  co_return std::move(*made);
}

}  // namespace

Task<Result<rules::Approval>> approve_subnet(const Link& link, proto::EndpointId machine, proto::Subnet subnet,
                                             Duration limit) {
  const proto::EndpointId m = machine;
  const proto::Subnet s = subnet;
  // The draft does not hold the offers, so the pair is checked before the edit starts. Both steps
  // get the full limit, and the whole call may take longer than one limit.
  auto asking = subnet_request(link, limit);
  auto offers = co_await std::move(asking);
  if (!offers) co_return fail(std::move(offers).error());
  // A refused offer is still an offer.
  if (std::none_of(offers->begin(), offers->end(), [&](const auto& o) { return o.machine == m && o.subnet == s; }))
    co_return fail(fmt::format("the machine does not offer {}", s.to_string()));
  auto op = [&](rules::Draft& draft) { return draft_approve_subnet(draft, m, s); };
  co_return co_await edit_subnets<rules::Approval>(link, limit, op);
}

Task<Result<rules::Approval>> unapprove_subnet(const Link& link, std::uint64_t number, Duration limit) {
  const std::uint64_t n = number;
  // Only the number is kept, not a position: it is looked up again in whichever draft the
  // operation is given.
  auto op = [n](rules::Draft& draft) { return draft_unapprove_subnet(draft, n); };
  co_return co_await edit_subnets<rules::Approval>(link, limit, op);
}

Task<Result<rules::Approval>> prefer_subnet_approval(const Link& link, std::uint64_t number, Duration limit) {
  const std::uint64_t n = number;
  auto op = [n](rules::Draft& draft) { return draft_prefer_approval(draft, n); };
  co_return co_await edit_subnets<rules::Approval>(link, limit, op);
}

Task<Result<rules::SubnetRule>> add_subnet_rule(const Link& link, rules::SubnetRuleSpec spec, Duration limit) {
  const rules::SubnetRuleSpec asked = std::move(spec);
  // The reference to `asked` holds because the spec sits in this frame until edit_subnets has
  // finished.
  auto op = [&asked](rules::Draft& draft) { return draft_add_subnet_rule(draft, asked); };
  co_return co_await edit_subnets<rules::SubnetRule>(link, limit, op);
}

Task<Result<rules::SubnetRule>> remove_subnet_rule(const Link& link, std::uint64_t number, Duration limit) {
  const std::uint64_t n = number;
  auto op = [n](rules::Draft& draft) { return draft_remove_subnet_rule(draft, n); };
  co_return co_await edit_subnets<rules::SubnetRule>(link, limit, op);
}

Task<Result<std::optional<rules::Draft>>> admin_view_draft(const Link& link) {
  const proto::Bytes32 device = link.client.endpoint->id();
  auto keeper = rules::shared_keeper(device, link.network, std::nullopt);
  auto loading = load_rules(link.client, *keeper);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (auto* held = std::get_if<std::shared_ptr<const rules::CheckedRules>>(&*loaded)) {
    const rules::CheckedRules& rules = **held;
    // Both conditions are needed: the device must be one that signs the next version, and the
    // rules must carry the directory that turns stored references into e-mail addresses.
    if (signs_next_version(rules, device) && rules.directory) {
      auto draft = rules::begin_draft(rules, device, rules::unix_now_ms());
      if (!draft) co_return fail(std::move(draft).error());
      co_return std::optional<rules::Draft>(std::move(*draft));
    }
  }
  // Reached when the loading gave no draft. A keeper with rules makes this an error; a keeper
  // without them gives an empty optional, which list_subnets shows as a view without signed rules.
  if (rules::keeper_has_rules(*keeper)) co_return fail("only admin devices can do this");
  co_return std::optional<rules::Draft>{};
}

Task<Result<SubnetView>> list_subnets(const Link& link, Duration limit) {
  auto asking = subnet_request(link, limit);
  auto offers = co_await std::move(asking);
  if (!offers) co_return fail(std::move(offers).error());
  // admin_view_draft has no limit parameter, so the limit travels in the link.
  const Link bounded = with_limit(link, limit);
  auto drafting = admin_view_draft(bounded);
  auto draft = co_await std::move(drafting);
  if (!draft) co_return fail(std::move(draft).error());
  SubnetView view;
  if (*draft) {
    view = draft_subnet_view(**draft);
    view.signed_rules = true;
  }
  // Set last, because the assignment from draft_subnet_view replaces the whole view and would
  // discard offers stored earlier.
  view.offers = std::move(*offers);
  co_return view;
}

}  // namespace quorvel::mesh::names
