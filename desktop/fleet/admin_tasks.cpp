/*
 * Runs an admin's standing passes over the network's rules and certificates, one after another in
 * a single coroutine. run_admin_tasks first settles the new-network check if it was asked for,
 * then has record_announced_keys sign whatever waits, then runs the HTTPS authority pass when
 * next_authority_pass made it due, and sleeps until the keeper changes or the wake time comes. The
 * keeper is the state shared with the rest of the app, and its fields are read here under its own
 * mutex. Failures are logged and left for a later pass, except that a refusal by the control plane
 * ends the new-network check.
 */
#include "desktop/fleet/admin_tasks.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/trust/turn_on.hpp"

namespace quorvel::desktop {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::fleet");
  return logger;
}

// The keeper holds signed rules, or knows that the network has them.
bool keeper_knows_signed(mesh::rules::Keeper& keeper) {
  // Both fields are read under one lock, which is released on return, so the callers hold no lock
  // across a co_await.
  std::lock_guard lock(keeper.state_mutex);
  return keeper.state.rules || keeper.state.asked;
}

}  // namespace

// The size is tested first, so an empty list gives false and devices[0] is never read from it.
bool only_this_device(std::span<const proto::Device> devices, const proto::EndpointId& me) {
  return devices.size() == 1 && devices[0].id == me && devices[0].kind == proto::DeviceKind::Client &&
         devices[0].role == proto::Role::Admin && devices[0].status == proto::DeviceStatus::Active;
}

// An empty list passes. The sum stops at UINT64_MAX instead of wrapping to a small time that would
// look old. With new_people_ms at 3,600,000, a person created at 10,000,000 is new up to and
// including 13,600,000; a creation time ahead of now_ms counts as new too.
bool people_are_new(std::span<const proto::User> users, std::uint64_t now_ms) {
  return std::all_of(users.begin(), users.end(), [&](const proto::User& u) {
    const std::uint64_t until = u.created_ms > UINT64_MAX - new_people_ms ? UINT64_MAX : u.created_ms + new_people_ms;
    return until >= now_ms;
  });
}

// An error and false mean different things to run_admin_tasks: after an error the check stays
// pending, unless the control plane refused, while false drops it for this run of the loop.
Task<Result<bool>> network_is_new(const mesh::RulesClient& client, const mesh::rules::Bytes32& network) {
  auto keeper = mesh::rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  if (keeper_knows_signed(*keeper)) co_return false;
  auto asked = co_await mesh::fetch_signed_rules(client);
  if (!asked) co_return fail(std::move(asked).error());
  // An outcome of no_answer is a plain false, not an error, so it also ends the check instead of
  // leaving it for the next wake.
  if (*asked == mesh::SignedRulesOutcome::signed_rules || *asked == mesh::SignedRulesOutcome::no_answer)
    co_return false;
  auto devices = co_await mesh::ask_control_for<proto::control_answer::Devices>(client, proto::control_request::ListDevices{});
  if (!devices) co_return fail(std::move(devices).error());
  if (!only_this_device(devices->devices, client.endpoint->id())) co_return false;
  auto users = co_await mesh::ask_control_for<proto::control_answer::Users>(client, proto::control_request::ListUsers{});
  if (!users) co_return fail(std::move(users).error());
  if (!people_are_new(users->users, mesh::now_ms())) co_return false;
  auto keys = co_await mesh::ask_control_for<proto::control_answer::Keys>(client, proto::control_request::ListKeys{});
  if (!keys) co_return fail(std::move(keys).error());
  co_return keys->keys.empty();
}

bool announced_keys_missing(mesh::rules::Keeper& keeper, const mesh::rules::CheckedRules& rules,
                            const mesh::rules::Bytes32& me) {
  const auto& pq = rules.document.pq;
  if (!pq) return mesh::keeper_sealing(keeper);
  auto bound = [&](const mesh::rules::Bytes32& device) {
    return std::any_of(pq->keys.begin(), pq->keys.end(), [&](const auto& key) { return key.first == device; });
  };
  // While this device's own key is not in the table the answer is false, even if other devices'
  // keys are missing as well.
  if (!bound(me)) return false;
  const auto announced = mesh::rules::keeper_announced_pq_keys(keeper);
  // Announcements from devices that the rules do not list are passed over. If the table binds A
  // and B, and A, C and D announced keys but only A, B and C are listed, C alone makes this true.
  return std::any_of(announced->begin(), announced->end(), [&](const proto::Binding& binding) {
    return mesh::rules::find_member(rules.document, binding.device) && !bound(binding.device);
  });
}

namespace {

// This device's own entry in the rules carries no time yet (rules carried
// over from the control plane's records that did not know when it joined).
bool own_entry_needs_time(const mesh::rules::CheckedRules& rules, const mesh::rules::Bytes32& me) {
  const auto* own = mesh::rules::find_member(rules.document, me);
  return own && own->renewed_ms == 0;
}

// Claims kept with the rules admit devices that no version lists yet.
bool claims_wait(const mesh::rules::CheckedRules& rules) { return !rules.claims.empty(); }

}  // namespace

Task<Result<void>> record_announced_keys(const mesh::RulesClient& client, const mesh::rules::Bytes32& network,
                                         mesh::rules::Keeper& keeper) {
  const auto kept = mesh::rules::keeper_rules(keeper);
  const mesh::rules::Bytes32 me = client.endpoint->id();
  // Without kept rules, or when this device is not the one to sign the next version, this is a
  // success with nothing done, so the loop can call it on each pass.
  if (!kept || !mesh::signs_next_version(*kept, me)) co_return Result<void>{};
  const bool own_time = own_entry_needs_time(*kept, me);
  if (!own_time && !claims_wait(*kept) && !announced_keys_missing(keeper, *kept, me)) co_return Result<void>{};
  // Every signed edit takes in the waiting claims and records the announced
  // keys: one that changes nothing else (or only this device's own time)
  // is all it takes.
  auto edited = co_await mesh::edit_signed_rules(client, network, [own_time](mesh::rules::Draft& draft) -> Result<void> {
    // Only the entry of the device making the edit gets the draft's time. When own_time is false
    // the edit itself changes nothing and is made for what signing takes in.
    if (own_time)
      for (auto& device : draft.document.devices)
        if (device.id == draft.by) device.renewed_ms = draft.time_ms;
    return {};
  });
  if (!edited) co_return fail(std::move(edited).error());
  co_return Result<void>{};
}

std::optional<std::chrono::steady_clock::time_point> next_authority_pass(
    std::chrono::steady_clock::time_point now, std::optional<std::size_t> signed_count,
    std::optional<std::chrono::steady_clock::time_point> due) {
  // After a failed pass due comes back unchanged. The loop runs a pass only when due is empty or
  // reached, so that old value lets the next wake try again. With a count of 2 the next pass is
  // due 60 s after now, with 0 it is 300 s.
  if (!signed_count) return due;
  return now + (*signed_count > 0 ? authority_after_signing : authority_after_nothing);
}

Task<void> run_admin_tasks(mesh::RulesClient client, mesh::rules::Bytes32 network, std::filesystem::path state_dir,
                           std::shared_ptr<mesh::rules::Keeper> keeper, std::shared_ptr<Repainter> repaint,
                           std::shared_ptr<std::atomic<bool>> new_network,
                           std::function<void()> ask_recovery_code) {
  auto changes = keeper->changes.reader();
  (void)changes.get();
  // Empty means due at once, so the first turn of the loop always makes an authority pass.
  std::optional<std::chrono::steady_clock::time_point> due;
  // Set while the new-network check is still to be decided.
  std::shared_ptr<std::atomic<bool>> check_pending = std::move(new_network);
  auto ask_repaint = [&] {
    if (repaint) repaint->request_repaint();
  };
  for (;;) {
    ask_repaint();
    // A keeper that knows of signed rules makes the check needless, so no requests are sent for
    // it. The pointer stays set, and an empty one means that the check is decided or was never
    // asked for.
    if (check_pending && !keeper_knows_signed(*keeper)) {
      auto is_new = co_await network_is_new(client, network);
      if (!is_new) {
        log().debug("could not see whether the network is new: {}", is_new.error().text());
        if (mesh::control_refusal(is_new.error())) check_pending.reset();
      } else if (!*is_new) {
        check_pending.reset();
      } else if (auto turned = co_await mesh::trust::turn_on_signed_rules(client, network, std::nullopt); !turned) {
        log().debug("could not see whether the network is new: {}", turned.error().text());
        if (mesh::control_refusal(turned.error())) check_pending.reset();
      } else {
        // The flag is set before the pointer is dropped and before the callback and the repaint,
        // so both find it already true.
        check_pending->store(true);
        check_pending.reset();
        if (ask_recovery_code) ask_recovery_code();
        ask_repaint();
      }
    }
    if (auto recorded = co_await record_announced_keys(client, network, *keeper); !recorded)
      log().warn("could not add to the rules of the network: {}", recorded.error().text());
    // The time is read after the signing above, which may have taken a while, so a pass that fell
    // due meanwhile runs in this turn.
    const auto now = std::chrono::steady_clock::now();
    if (!due || now >= *due) {
      auto pass = co_await mesh::https::ensure_https_authority(client, network, state_dir);
      std::optional<std::size_t> signed_count;
      if (pass) {
        signed_count = pass->signed_names.size();
        for (const auto& [machine, why] : pass->problems)
          log().info("the HTTPS certificate of {} was not signed: {}", machine, why);
      } else {
        log().warn("could not sign certificates for HTTPS: {}", pass.error().text());
      }
      // The interval counts from the end of the pass, hence a fresh clock reading: a pass that
      // starts at 0 s, takes 20 s and signs one name is due again at 80 s.
      due = next_authority_pass(std::chrono::steady_clock::now(), signed_count, due);
    }
    // The reader is a parameter of the lambda and not a capture: the closure is a temporary that
    // is gone after this statement, while the reference it passes is to changes, which lives in
    // this coroutine's own frame for as long as the loop.
    const bool changed = co_await quorvel::detail::race_deadline(
        real_clock(), admin_tasks_wake, [](auto& reader) -> Task<void> { (void)co_await reader.changed(); }(changes));
    if (changed) (void)changes.get();
  }
}

}  // namespace quorvel::desktop
