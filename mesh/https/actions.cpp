/*
 * Carries out one HTTPS action at a time and turns its outcome into a text for the page or an
 * error. set_https picks the task for the chosen action. Turning HTTPS on or off, serving and
 * stopping first load the rules to refuse a network without signed ones, then hand a change
 * function to the shared edit helper, which runs it against a draft. Starting over and trusting
 * here make no draft edit in this code: the first works through the authority functions, the
 * second asks the network service and then notes the outcome in the state folder.
 */
#include "mesh/https/actions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/https_client.hpp"
#include "mesh/https/names.hpp"
#include "mesh/https/page.hpp"
#include "mesh/https/trusted.hpp"
#include "mesh/rules/fronts.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::https {

namespace {

namespace act = https_action;

// Loads the rules; fails without signed rules.
Task<Result<void>> require_signed_rules(const HttpsContext& context) {
  auto keeper = rules::shared_keeper(context.client.endpoint->id(), context.network, std::nullopt);
  auto loaded = co_await load_rules(context.client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  // A network without signed rules is a successful load with its own variant alternative, so it
  // has to be turned into a failure separately from the load error above.
  if (std::holds_alternative<NotSigned>(*loaded)) co_return fail(std::string(needs_signed_rules));
  co_return Result<void>{};
}

// Submits the change and folds both ways of not succeeding, an error and a not_signed outcome,
// into one failed Result. The earlier load does not make the second check redundant, because the
// edit gives its own answer about the rules.
Task<Result<void>> edit(const HttpsContext& context, DraftChange change) {
  auto edited = co_await edit_signed_rules(context.client, context.network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) co_return fail(std::string(needs_signed_rules));
  co_return Result<void>{};
}

// Finds the member by exact name and returns a pointer into the draft's device list, so it holds
// only while that list is neither resized nor replaced. The first member with the name decides: if
// it is not a machine, the search ends with an error.
Result<rules::Member*> named_machine(rules::Draft& draft, const std::string& machine) {
  for (auto& m : draft.document.devices) {
    if (m.name != machine) continue;
    if (m.place != proto::Place::Machine)
      return fail(fmt::format("{} is not a machine; only machines serve over HTTPS", machine));
    return &m;
  }
  return fail(fmt::format("no machine is called {}", machine));
}

// Matches machine and name together. An absent name equals only another absent name, so removing
// the machine's unnamed front leaves its named ones in place.
void remove_fronts(rules::Draft& draft, const rules::Bytes32& machine, const std::optional<std::string>& name) {
  std::erase_if(draft.document.fronts,
                [&](const rules::Chosen& c) { return c.machine == machine && c.front.name == name; });
}

Task<Result<std::string>> set_on(bool wanted, const HttpsContext& context) {
  const bool on = wanted;
  auto loaded = co_await require_signed_rules(context);
  if (!loaded) co_return fail(std::move(loaded).error());
  DraftChange change = [on](rules::Draft& draft) -> Result<void> {
    draft.document.https.on = on;
    // Once set, known stays set: on then off leaves on=false, known=true, while switching off a
    // network that never had HTTPS on leaves both false.
    draft.document.https.known = draft.document.https.known || on;
    return {};
  };
  auto edited = co_await edit(context, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  co_return std::string(on ? "HTTPS is on: machines get certificates within minutes" : "HTTPS is off");
}

Task<Result<std::string>> start_over(const HttpsContext& context) {
  auto keeper = rules::shared_keeper(context.client.endpoint->id(), context.network, std::nullopt);
  auto loaded = co_await load_rules(context.client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  auto made = co_await make_https_authority(context.client, context.network, context.state_dir, true);
  if (!made) co_return fail(std::move(made).error());
  if (!*made) co_return fail("HTTPS is off in this network");
  // The new authority already exists when this pass begins, so an error from here reports a failed
  // pass and does not undo the authority.
  auto pass = co_await ensure_https_authority(context.client, context.network, context.state_dir);
  if (!pass) co_return fail(std::move(pass).error());
  co_return std::string("This device has a new authority; machines get new certificates within minutes");
}

Task<Result<std::string>> trust_here(bool wanted, const HttpsContext& context) {
  const bool on = wanted;
  auto keeper = rules::shared_keeper(context.client.endpoint->id(), context.network, std::nullopt);
  auto loaded = co_await load_rules(context.client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (std::holds_alternative<NotSigned>(*loaded)) co_return fail(std::string(needs_signed_rules));
  const auto held = std::get<std::shared_ptr<const rules::CheckedRules>>(std::move(*loaded));
  std::optional<bool> answer;
  // An empty std::function would throw if called. Left unset, it leaves the answer empty and ends
  // in the same message as a service that does not reply.
  if (context.trust_here) {
    auto asked = co_await context.trust_here(std::optional<bool>(on));
    if (!asked) co_return fail(std::move(asked).error());
    answer = *asked;
  }
  if (!answer)
    co_return fail(
        "the network service does not run on this computer, or needs an update; it is what adds them here");
  // What this computer was told to trust, so that the page can say later
  // which of them the network removed.
  auto noting = [&] {
    // The lambda captures by reference, which holds because this coroutine's frame stays alive
    // while it waits for the result. The shared pointer in held keeps the document alive for the
    // same time.
    const auto current = valid_authorities(held->document);
    return write_https_trusted(context.state_dir, told_to_trust(context.state_dir, current, on, context.anchors));
  };
  // By now the service has answered, so a failure to write the note is only logged and the action
  // still reports success.
  if (auto noted = co_await run_blocking(noting); !noted)
    log_for(https_log_target).warn("{}", noted.error().text());
  co_return std::string(on ? "This computer trusts the network\u2019s authorities for HTTPS" : "Not trusted any more");
}

Task<Result<std::string>> serve(act::Serve wanted, const HttpsContext& context) {
  const act::Serve asked = std::move(wanted);
  auto target = rules::check_front(asked.front);
  if (!target) co_return fail(std::move(target).error());
  // A front whose target is itself a name is refused before anything is loaded or edited; ports
  // and addresses go on.
  if (std::holds_alternative<rules::front_target::Name>(*target))
    co_return fail(
        "admins choose a port or an address, such as 3100 or 10.0.0.5:80; a name is for the machine's administrator");
  auto loaded = co_await require_signed_rules(context);
  if (!loaded) co_return fail(std::move(loaded).error());
  // The change owns a copy of the request, so it does not depend on this frame's locals wherever
  // the edit keeps it.
  DraftChange change = [asked](rules::Draft& draft) -> Result<void> {
    rules::Member* m = QV_TRY(named_machine(draft, asked.machine));
    // A front without a name skips this check. A given name has to be among the certificate names
    // the draft yields for this machine at the current time.
    if (asked.front.name) {
      const auto names = machine_certificate_names(draft.document, m->id, rules::unix_now_ms());
      if (std::find(names.begin(), names.end(), *asked.front.name) == names.end())
        return fail(fmt::format(
            "{0} does not lead to {1}: a machine serves under its own name, and names with a record such as `{0} -> "
            "{1}`",
            *asked.front.name, asked.machine));
    }
    const rules::Bytes32 id = m->id;
    // Removing before adding makes this a replacement: with fronts (A, none) and (A, shop),
    // serving A without a name gives (A, shop) and the new (A, none). The whole list is then
    // checked, and a failure there fails the change.
    remove_fronts(draft, id, asked.front.name);
    draft.document.fronts.push_back(rules::Chosen{id, rules::rules_front(asked.front)});
    return rules::check_serve_targets(draft.document.fronts);
  };
  auto edited = co_await edit(context, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  co_return std::string("Saved: the machine serves it once its administrator lets admins choose");
}

Task<Result<std::string>> stop(act::Stop wanted, const HttpsContext& context) {
  const act::Stop asked = std::move(wanted);
  auto loaded = co_await require_signed_rules(context);
  if (!loaded) co_return fail(std::move(loaded).error());
  DraftChange change = [asked](rules::Draft& draft) -> Result<void> {
    rules::Member* m = QV_TRY(named_machine(draft, asked.machine));
    // Finding no front of that name is not an error here, so stopping something already stopped
    // passes the change too.
    remove_fronts(draft, m->id, asked.name);
    return {};
  };
  auto edited = co_await edit(context, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  co_return std::string("Stopped");
}

}  // namespace

// The action is moved into this frame, but the context is passed on by reference, so the caller
// must keep it alive until the task finishes.
Task<Result<std::string>> set_https(HttpsAction action, const HttpsContext& context) {
  const HttpsAction chosen = std::move(action);
  Task<Result<std::string>> task = [&] {
    if (const auto* a = std::get_if<act::SetOn>(&chosen)) return set_on(a->on, context);
    if (std::holds_alternative<act::StartOver>(chosen)) return start_over(context);
    if (const auto* a = std::get_if<act::TrustHere>(&chosen)) return trust_here(a->on, context);
    if (const auto* a = std::get_if<act::Serve>(&chosen)) return serve(*a, context);
    // The last branch relies on Stop being the one alternative left. A new kind of action needs
    // its own branch above, or std::get throws here.
    return stop(std::get<act::Stop>(chosen), context);
  }();
  co_return co_await std::move(task);
}

}  // namespace quorvel::mesh::https
