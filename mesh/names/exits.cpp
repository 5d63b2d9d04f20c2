/*
 * Manages a network's exits: which machines offer to be one, which are approved and in what order,
 * and the rules for who uses them. Offers come from the control plane through ask_exits, while
 * approvals and rules live in the signed rules document. The draft_ functions each make one edit
 * on a draft in memory, and the coroutines of similar name carry them out through edit_exits.
 * list_exits joins both sources into one view.
 */
#include "mesh/names/exits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::mesh::names {

namespace sr = proto::subnet_request;
namespace sa = proto::subnet_answer;

namespace {

Error exits_unknown(Error cause) { return std::move(cause).context(std::string(exits_unknown_text)); }

// Runs `op` on the draft and carries its value out through `made`, since a SubnetEdit itself
// returns only success or an error. The edit refers to `op` and `made` in this coroutine's frame,
// so it must not be kept beyond the await.
template <class T, class Op>
Task<Result<T>> edit_exits(const Link& link, Duration limit, Op op) {
  std::optional<T> made;
  SubnetEdit edit = [&](rules::Draft& draft) -> Result<void> {
    made = QV_TRY(op(draft));
    return {};
  };
  auto editing = edit_rules_only(link, limit, std::move(edit), exits_need_signed_rules_text);
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  co_return std::move(*made);
}

std::vector<rules::ExitApproval>::iterator find_approval(rules::Draft& draft, std::uint64_t number) {
  auto& approved = draft.document.exits.approved;
  return std::find_if(approved.begin(), approved.end(), [&](const auto& a) { return a.id == number; });
}

}  // namespace

Task<Result<std::vector<proto::ExitOffer>>> ask_exits(const Link& link, Duration limit) {
  const proto::SubnetRequest watch = sr::WatchExits{};
  auto watching = watch_first<proto::SubnetAnswer>(link, subnet_topic, watch, limit);
  auto answer = co_await std::move(watching);
  if (!answer) {
    // A missing answer is passed on unchanged, so its text stays exact; other failures get the
    // context that the exits are unknown.
    if (answer.error().message() == no_answer_text) co_return fail(std::move(answer).error());
    co_return fail(exits_unknown(std::move(answer).error()));
  }
  if (auto* exits = std::get_if<sa::Exits>(&*answer)) co_return std::move(exits->exits);
  if (auto* refused = std::get_if<sa::Refused>(&*answer)) co_return fail(refusal_error(refused->error));
  co_return fail(unexpected_subnet_answer(*answer));
}

Task<Result<void>> refuse_exit(const Link& link, proto::EndpointId machine, Duration limit) {
  proto::SubnetRequest request = sr::RefuseExit{machine};
  auto asking = ask_subnets(link, std::move(request), limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(exits_unknown(std::move(answer).error()));
  if (std::holds_alternative<sa::Done>(*answer)) co_return Result<void>{};
  if (auto* refused = std::get_if<sa::Refused>(&*answer)) co_return fail(refusal_error(refused->error));
  co_return fail(unexpected_subnet_answer(*answer));
}

Result<rules::ExitApproval> draft_approve_exit(rules::Draft& draft, const proto::EndpointId& machine) {
  rules::Document& d = draft.document;
  if (std::none_of(d.devices.begin(), d.devices.end(), [&](const rules::Member& m) {
        return m.id == machine && m.place == rules::Place::Machine;
      }))
    return fail("only machines that belong to the network are exits; approve the machine first");
  auto& approved = d.exits.approved;
  const auto held = std::find_if(approved.begin(), approved.end(), [&](const auto& a) { return a.machine == machine; });
  // Approving twice gives back the first approval, with its number and place in the order
  // unchanged. This comes before the limit, so a full list still answers for a machine it already
  // holds.
  if (held != approved.end()) return *held;
  if (approved.size() >= max_exit_approvals) return fail("a network has at most 100 exits");
  // The number is taken only after the checks, so a refused approval uses none up.
  rules::ExitApproval approval{rules::take_number(d), machine};
  approved.push_back(approval);
  return approval;
}

Result<rules::ExitApproval> draft_unapprove_exit(rules::Draft& draft, std::uint64_t number) {
  const auto found = find_approval(draft, number);
  if (found == draft.document.exits.approved.end())
    return fail(fmt::format("there is no approved exit with the number {}", number));
  // Copied before the erase, which makes `found` invalid.
  rules::ExitApproval removed = *found;
  draft.document.exits.approved.erase(found);
  return removed;
}

Result<rules::ExitApproval> draft_prefer_exit(rules::Draft& draft, std::uint64_t number) {
  const auto found = find_approval(draft, number);
  auto& approved = draft.document.exits.approved;
  if (found == approved.end()) return fail(fmt::format("there is no approved exit with the number {}", number));
  // Moves the chosen approval to the front and keeps the order of the rest: with A, B, C and C
  // chosen the list becomes C, A, B. Choosing the one already in front changes nothing.
  std::rotate(approved.begin(), found, found + 1);
  return approved.front();
}

Result<rules::ExitRule> draft_add_exit_rule(rules::Draft& draft, const rules::ExitRuleSpec& spec) {
  rules::Document& d = draft.document;
  QV_TRY(rules::check_devices_named(d.devices, spec.from, spec.via));
  if (const std::string* name = rules::selected_device_name(spec.via)) {
    const auto m =
        std::find_if(d.devices.begin(), d.devices.end(), [&](const rules::Member& x) { return x.name == *name; });
    // `m` is read without a test for the end of the list, so this relies on check_devices_named
    // above having accepted the name in `via`.
    if (m->place != rules::Place::Machine)
      return fail(fmt::format("{} is not a machine; only machines are exits", rules::selector_text(spec.via)));
  }
  rules::ExitRule stored{0, spec};
  // Only the stored copy gets the resolved `from`. The rule handed back at the end keeps the
  // selector as the caller wrote it, under the number that was stored.
  stored.spec.from = QV_TRY(rules::resolve_selector(draft.directory.people, spec.from));
  stored.id = rules::take_number(d);
  d.exits.rules.push_back(stored);
  return rules::ExitRule{stored.id, spec};
}

// Works on a copy, so the draft keeps its stored selectors and only the result has the form meant
// for showing.
rules::Exits exits_with_person_emails(const rules::Draft& draft) {
  rules::Exits exits = draft.document.exits;
  for (auto& rule : exits.rules) rule.spec.from = selector_with_person_emails(draft.directory, rule.spec.from);
  return exits;
}

Result<rules::ExitRule> draft_remove_exit_rule(rules::Draft& draft, std::uint64_t number) {
  // The rule is looked up in the copy and erased from the draft, so `found` stays valid after the
  // erase and the caller gets the removed rule in its shown form.
  const rules::Exits shown = exits_with_person_emails(draft);
  const auto found =
      std::find_if(shown.rules.begin(), shown.rules.end(), [&](const auto& r) { return r.id == number; });
  if (found == shown.rules.end()) return fail(fmt::format("rule {} not found", number));
  std::erase_if(draft.document.exits.rules, [&](const rules::ExitRule& r) { return r.id == number; });
  return *found;
}

Task<Result<rules::ExitApproval>> approve_exit(const Link& link, proto::EndpointId machine, Duration limit) {
  const proto::EndpointId m = machine;
  auto asking = ask_exits(link, limit);
  auto offers = co_await std::move(asking);
  if (!offers) co_return fail(std::move(offers).error());
  // The offer is known only to the control plane, not to the draft, so it is checked before the
  // edit starts; without an offer no edit is tried.
  if (std::none_of(offers->begin(), offers->end(), [&](const auto& o) { return o.machine == m; }))
    co_return fail(
        "the machine does not offer to be an exit; its administrator runs `quorveld exit offer` there first");
  // `m` is captured by reference and lives in this coroutine's frame, which stays in place until
  // the awaited edit is done.
  auto op = [&m](rules::Draft& draft) { return draft_approve_exit(draft, m); };
  co_return co_await edit_exits<rules::ExitApproval>(link, limit, op);
}

Task<Result<rules::ExitApproval>> unapprove_exit(const Link& link, std::uint64_t number, Duration limit) {
  const std::uint64_t n = number;
  auto op = [n](rules::Draft& draft) { return draft_unapprove_exit(draft, n); };
  co_return co_await edit_exits<rules::ExitApproval>(link, limit, op);
}

Task<Result<rules::ExitApproval>> prefer_exit(const Link& link, std::uint64_t number, Duration limit) {
  const std::uint64_t n = number;
  auto op = [n](rules::Draft& draft) { return draft_prefer_exit(draft, n); };
  co_return co_await edit_exits<rules::ExitApproval>(link, limit, op);
}

Task<Result<rules::ExitRule>> add_exit_rule(const Link& link, rules::ExitRuleSpec spec, Duration limit) {
  const rules::ExitRuleSpec asked = std::move(spec);
  // Refers to `asked` rather than copying the spec; the local outlives the edit because the edit
  // is awaited here.
  auto op = [&asked](rules::Draft& draft) { return draft_add_exit_rule(draft, asked); };
  co_return co_await edit_exits<rules::ExitRule>(link, limit, op);
}

Task<Result<rules::ExitRule>> remove_exit_rule(const Link& link, std::uint64_t number, Duration limit) {
  const std::uint64_t n = number;
  auto op = [n](rules::Draft& draft) { return draft_remove_exit_rule(draft, n); };
  co_return co_await edit_exits<rules::ExitRule>(link, limit, op);
}

Task<Result<ExitView>> list_exits(const Link& link, Duration limit) {
  auto asking = ask_exits(link, limit);
  auto offers = co_await std::move(asking);
  if (!offers) co_return fail(std::move(offers).error());
  // admin_view_draft takes no limit of its own, so the limit is set on a copy of the link and the
  // caller's link keeps its own.
  Link bounded = link;
  bounded.client.limit = limit;
  auto drafting = admin_view_draft(bounded);
  auto draft = co_await std::move(drafting);
  if (!draft) co_return fail(std::move(draft).error());
  ExitView view;
  // Without a draft the view still carries the offers, while approvals and rules stay empty and
  // `signed_rules` is not set here.
  if (*draft) {
    rules::Exits exits = exits_with_person_emails(**draft);
    view.approved = std::move(exits.approved);
    view.rules = std::move(exits.rules);
    view.signed_rules = true;
  }
  view.offers = std::move(*offers);
  co_return view;
}

}  // namespace quorvel::mesh::names
