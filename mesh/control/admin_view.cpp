/*
 * Answers rule listings from the device's own copy of the rules where it can, and from the control
 * plane otherwise. Both listings first call admin_view, which loads the held rules and turns them
 * into a draft. An empty optional means "ask the control plane", while an error ends the call
 * without asking. Rules taken from a draft have their person references resolved before they are
 * returned.
 */
#include "mesh/control/admin_view.hpp"

#include <algorithm>

#include "mesh/control/control_client.hpp"
#include "mesh/control/topic.hpp"
#include "proto/diag.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::mesh {

namespace {

using Held = std::shared_ptr<const rules::CheckedRules>;

// The document names people "#n"; pages and requests name them by address.
proto::Selector protocol_selector(const rules::Draft& draft, const proto::Selector& stored) {
  // Only user selectors carry a person reference; the other kinds are returned as stored.
  if (const auto* user = std::get_if<proto::selector::User>(&stored))
    return proto::selector::User{rules::resolve_person_ref(draft.directory.people, user->email)};
  return stored;
}

// Rules of the draft as the protocol shows them.
template <class R>
std::vector<R> shown_rules(const rules::Draft& draft, const std::vector<R>& stored) {
  std::vector<R> out;
  out.reserve(stored.size());
  for (const R& rule : stored) {
    // Works on a copy, so the draft keeps its own references.
    R shown = rule;
    shown.spec.from = protocol_selector(draft, rule.spec.from);
    shown.spec.to = protocol_selector(draft, rule.spec.to);
    out.push_back(std::move(shown));
  }
  return out;
}

// Has three outcomes: an error when loading failed, the held rules when loading gave them, and an
// empty optional when it gave anything else.
Task<Result<std::optional<Held>>> kept_rules(const RulesClient& client, const proto::Bytes32& network) {
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  auto loaded = co_await load_rules(client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (auto* held = std::get_if<Held>(&*loaded)) co_return std::optional<Held>(std::move(*held));
  co_return std::optional<Held>();
}

}  // namespace

Task<Result<std::optional<rules::Draft>>> admin_view(const RulesClient& client, const proto::Bytes32& network) {
  const proto::Bytes32 device = client.endpoint->id();
  auto kept = co_await kept_rules(client, network);
  if (!kept) co_return fail(std::move(kept).error());
  if (!*kept) co_return std::optional<rules::Draft>();
  // The three dereferences go through the Result, the optional and the shared pointer. The
  // reference stays valid because `kept` lives in this coroutine's frame to the end.
  const rules::CheckedRules& held = ***kept;
  if (!signs_next_version(held, device) || !held.directory) co_return std::optional<rules::Draft>();
  auto draft = rules::begin_draft(held, device, now_ms());
  if (!draft) co_return fail(std::move(draft).error());
  co_return std::optional<rules::Draft>(std::move(*draft));
}

Task<Result<std::vector<proto::Rule>>> list_rules(const RulesClient& client, const proto::Bytes32& network) {
  auto view = co_await admin_view(client, network);
  if (!view) co_return fail(std::move(view).error());
  // Tests whether there is a draft, not whether it has rules: a draft with no access rules gives
  // an empty list and no request.
  if (*view) co_return shown_rules(**view, (*view)->document.access);
  auto asking = ask_control_for<proto::control_answer::Rules>(client, proto::control_request::ListRules{});
  auto listed = co_await std::move(asking);
  if (!listed) co_return fail(std::move(listed).error());
  co_return std::move(listed->rules);
}

Task<Result<std::vector<proto::PortRule>>> list_port_rules(const RulesClient& client, const proto::Bytes32& network) {
  auto view = co_await admin_view(client, network);
  if (!view) co_return fail(std::move(view).error());
  if (*view) co_return shown_rules(**view, (*view)->document.ports);
  // A member's copy names people "#n": the control plane names them by address.
  auto asking = ask_network(client, proto::network_request::ListPortRules{}, client.limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  // An answer of another kind becomes an error that carries its diagnostic text, not an empty
  // list.
  if (auto* listed = std::get_if<proto::port_rules_answer::PortRules>(&*answer)) co_return std::move(listed->rules);
  co_return fail("unexpected response: " + proto::diag_text(*answer));
}

}  // namespace quorvel::mesh
