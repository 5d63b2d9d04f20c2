/*
 * Looks up join keys among the invitations in the networks' signed rules and records who used
 * them. find_signed_invite reads only the rules, not invite_uses, so for an invitation that is not
 * reusable its caller must also ask signed_invite_used_by_another. The use and the invited person
 * are written by separate functions, each with its own statement, so a caller that needs both or
 * neither has to supply the transaction.
 */
#include "control/store/signed_invites.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "control/store/detail.hpp"
#include "control/store/trust.hpp"

namespace quorvel::store {

namespace {

// A number the document does not list gets the lesser role, Member.
proto::Role person_role(const mesh::rules::Document& document, std::uint32_t number) {
  for (const auto& p : document.people)
    if (p.number == number) return p.role;
  return proto::Role::Member;
}

}  // namespace

StoreResult<std::optional<SignedInvite>> find_signed_invite(LockedStore& store, const crypto::Hash& gate,
                                                            std::uint64_t now_ms) {
  // The names are gathered first, so this query is finished before store_load_trust runs for each
  // network.
  std::vector<std::string> networks;
  {
    auto stmt = QV_DB_TRY(store.db().prepare("SELECT network FROM trust ORDER BY network"));
    while (QV_DB_TRY(stmt.step())) networks.push_back(stmt.text(0));
  }
  for (const std::string& network : networks) {
    auto known = QV_STORE_TRY(store_load_trust(store, network));
    if (!known) continue;
    const mesh::rules::Document& doc = known->document;
    auto it = std::find_if(doc.invites.begin(), doc.invites.end(),
                           [&](const mesh::rules::Invite& i) { return i.gate == gate; });
    if (it == doc.invites.end()) continue;
    // The end is exclusive: with until_ms 1000 the invitation is open at 999 and closed at 1000.
    // Without until_ms it does not expire. The first network holding the gate decides, so an
    // expired match ends the search.
    if (it->until_ms && *it->until_ms <= now_ms) return std::optional<SignedInvite>();
    SignedInvite found;
    found.network = network;
    found.kind = it->kind == mesh::rules::KeyKind::Agent ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
    found.reusable = it->reusable;
    // An agent is always Member, whatever role the invitation states.
    found.role = found.kind == proto::DeviceKind::Agent ? proto::Role::Member : it->role;
    if (it->owner) {
      // An invitation whose person the list of people lacks enrols nobody's
      // device: the rules would not let it in as anyone's either.
      const mesh::rules::Entry* entry = nullptr;
      // The person's details come from the directory, but their role from the document. Without a
      // directory no entry is found, and an owned invitation yields none.
      if (known->directory)
        for (const auto& e : known->directory->people)
          if (e.number == *it->owner) entry = &e;
      if (!entry) return std::optional<SignedInvite>();
      SignedInvite::Person person{entry->email, entry->name, person_role(doc, *it->owner), entry->created_ms};
      // This can only lower the role: an Admin invitation owned by a Member gives Member, and a
      // Member invitation owned by an Admin stays Member.
      if (person.role != proto::Role::Admin) found.role = proto::Role::Member;
      found.person = std::move(person);
    }
    return std::optional<SignedInvite>(std::move(found));
  }
  return std::optional<SignedInvite>();
}

// The device itself is left out of the match, so one that already joined may present the same key
// again.
StoreResult<bool> signed_invite_used_by_another(LockedStore& store, std::string_view network, const crypto::Hash& gate,
                                                const proto::EndpointId& device) {
  auto stmt = QV_DB_TRY(
      store.db().prepare("SELECT 1 FROM invite_uses WHERE network = ?1 AND gate = ?2 AND device != ?3 LIMIT 1"));
  stmt.bind(1, network).bind(2, gate).bind(3, device);
  return QV_DB_TRY(stmt.step());
}

StoreResult<void> record_signed_invite_use(LockedStore& store, std::string_view network, const crypto::Hash& gate,
                                           const proto::EndpointId& device, std::uint64_t now_ms) {
  QV_DB_TRY(store.db().execute(
      "INSERT OR IGNORE INTO invite_uses (network, gate, device, time_ms) VALUES (?1, ?2, ?3, ?4)", network, gate,
      device, now_ms));
  return {};
}

// An invitation without an owner has nobody to add. On a conflict with an existing row OR IGNORE
// leaves that row alone, so the name and role already stored are not overwritten.
StoreResult<void> keep_invited_person(LockedStore& store, const SignedInvite& invite) {
  if (!invite.person) return {};
  QV_DB_TRY(store.db().execute(
      "INSERT OR IGNORE INTO users (network, email, name, role, created_ms) VALUES (?1, ?2, ?3, ?4, ?5)",
      invite.network, invite.person->email, invite.person->name, detail::role_column(invite.person->role),
      invite.person->created_ms));
  return {};
}

}  // namespace quorvel::store
