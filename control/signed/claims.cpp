// Claim and Refuse: a device shows the claim that admits it under the signed
// rules (its ticket, a pass, or the yes of another device of its person), and
// an admin's device or a device of the same person turns a waiting device away.

#include <fmt/format.h>

#include "control/signed/handlers.hpp"
#include "control/store/devices.hpp"
#include "mesh/rules/claims.hpp"

namespace quorvel::signed_rules {

namespace {
using proto::ControlErrorCode;
}  // namespace

// Loads, checks and saves under one lock, so nothing else that takes the store can change the
// rules between the check and the save. A device showing its own claim does not go through
// check_rules_access, while one speaking for another device does. Refusals return before the save
// and leave the stored state as it was.
Reply serve_claim(const ControlServer& server, const Caller& caller, const proto::Claim& claim) {
  const std::uint64_t now = server.now_ms();
  std::string claimed_name = caller.name;
  {
    auto store = server.lock_store();
    auto known = QV_STORE_REFUSE(store::store_load_trust(store, caller.network));
    if (!known) return proto::trust_answer::Unsigned{};
    bool claimed_is_person = caller.person;
    // Speaking for another device takes a Vouch by the caller itself, and the caller needs an
    // email, since that is what ties the two devices to one person.
    if (claim.device != caller.id) {
      QV_REFUSAL_TRY(check_rules_access(store, caller, *known));
      const auto* vouch = std::get_if<proto::claim_proof::Vouch>(&claim.proof);
      if (!vouch || vouch->by != caller.id)
        return refused(ControlErrorCode::Forbidden, "a device can only show its own ticket");
      auto other = QV_STORE_REFUSE(store::store_get_device(store, claim.device));
      if (!other || other->network != caller.network || !other->person || !caller.email ||
          *other->person != *caller.email)
        return refused(ControlErrorCode::Forbidden, "you can only say yes to devices of your own");
      claimed_is_person = other->device.kind == proto::DeviceKind::Client;
      claimed_name = other->device.name;
    }
    // A client fits every place but Machine, and a machine fits Machine alone. A claim with place
    // Machine for an app is therefore refused, whoever shows it.
    const bool fits = claimed_is_person ? claim.place != proto::Place::Machine : claim.place == proto::Place::Machine;
    if (!fits) return refused(ControlErrorCode::Invalid, "this device is enrolled as something else");
    proto::Claim kept = claim;
    // The host comes from the store and the time from the server's clock, so whatever the sender
    // put in these two fields is overwritten before the claim is checked and kept.
    kept.host = QV_STORE_REFUSE(store::store_device_host(store, claim.device));
    kept.time_ms = now;
    const auto admitted = mesh::rules::admitted_devices(*known, now);
    auto checked = mesh::rules::check_claim(known->document, known->newest_number(), admitted, kept, now, false);
    if (!checked) return refused(ControlErrorCode::Invalid, checked.error().text());
    store::Known after = *known;
    mesh::rules::take_new_claims(after, std::span<const proto::Claim>(&kept, 1), now);
    // The outcome of take_new_claims is read from the claims it left: if the device has none in
    // the copy, the claim was not taken and nothing is saved.
    if (std::none_of(after.claims.begin(), after.claims.end(),
                     [&](const proto::Claim& c) { return c.device == claim.device; }))
      return refused(ControlErrorCode::Invalid, "its ticket was used by another device already");
    // The header list is empty because a claim makes no new version of the rules.
    QV_STORE_ANSWER(store::store_save_trust(store, caller.network, {}, after, now));
  }
  trust_log().info("device showed that it belongs here by={} device={}", caller.name, claimed_name);
  // Runs after the block above has released the store, because record_audit takes the store
  // itself.
  if (claim.device != caller.id)
    record_audit(server, caller.network, caller.id,
                 fmt::format("said yes to {}, another device of theirs", claimed_name));
  server::announce_change(server, caller.network);
  return proto::trust_answer::Done{};
}

// The waiting list is read and the refusal stored under one lock, so the device found is still
// waiting when it is refused.
Reply serve_refuse(const ControlServer& server, const Caller& caller, const Bytes32& waiting_id) {
  proto::Waiting refused_device;
  {
    auto store = server.lock_store();
    auto known = QV_STORE_REFUSE(store::store_load_trust(store, caller.network));
    if (!known) return proto::trust_answer::Unsigned{};
    QV_REFUSAL_TRY(check_rules_access(store, caller, *known));
    const auto waiting = QV_STORE_REFUSE(store::store_waiting_devices(store, caller.network, known->document));
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](const proto::Waiting& w) { return w.id == waiting_id; });
    if (it == waiting.end()) return refused(ControlErrorCode::NotFound, "this device does not wait any more");
    // Both emails must be present before they are compared; otherwise two devices without one
    // would count as belonging to the same person.
    const bool own = caller.person && caller.email && it->email && *it->email == *caller.email;
    if (!in_signers(*known, caller.id) && !own)
      return refused(ControlErrorCode::Forbidden, "only admin devices can do this");
    QV_STORE_ANSWER(store::store_refuse_device(store, waiting_id));
    // Copied out because the list that `it` points into ends with this block, and the log and
    // audit below still need the name and email.
    refused_device = *it;
  }
  trust_log().info("device refused by={} device={}", caller.name, refused_device.name);
  record_audit(server, caller.network, caller.id,
               fmt::format("refused device {}{}", refused_device.name,
                           refused_device.email ? " of " + *refused_device.email : std::string()));
  server::announce_change(server, caller.network);
  return proto::trust_answer::Done{};
}

}  // namespace quorvel::signed_rules
