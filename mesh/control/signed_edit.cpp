/*
 * Makes an admin's changes to a network, in the signed rules where it has them and through control
 * plane requests where it does not. The callers pass edit_signed_rules a DraftChange, which it
 * applies to a draft of the next version, signs and proposes, starting over on newer rules when
 * another version wins. Edited::not_signed tells a caller that its change never ran, and most then
 * send the matching control request instead. Inviting someone new also draws a secret, which the
 * edit records and ticket_trust puts into the ticket.
 */
#include "mesh/control/signed_edit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/bytes.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/next_version.hpp"
#include "mesh/rules/people_and_keys.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh {


// `change` can run up to max_edit_attempts times, each time on a fresh draft. It must therefore
// give the same result when repeated: assign its outputs instead of appending to them, and leave
// its captured inputs unmoved.
Task<Result<Edited>> edit_signed_rules(const RulesClient& client, const proto::Bytes32& network, DraftChange change) {
  const proto::Bytes32 device = client.endpoint->id();
  auto keeper = rules::shared_keeper(device, network, std::nullopt);
  auto loaded = co_await load_rules(client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  // Returns before `change` has run, so whatever the caller's lambda would have filled in is still
  // empty.
  if (std::holds_alternative<NotSigned>(*loaded)) co_return Edited::not_signed;
  auto base = std::get<std::shared_ptr<const rules::CheckedRules>>(std::move(*loaded));
  const crypto::SecretKey& key = client.endpoint->secret_key();
  for (int attempt = 0; attempt < max_edit_attempts; ++attempt) {
    // Asked again on each attempt, because the version that got in first may have changed who is
    // allowed to sign.
    if (!signs_next_version(*base, device)) co_return fail("only admin devices can do this");
    auto draft = rules::begin_draft(*base, device, rules::unix_now_ms());
    if (!draft) co_return fail(std::move(draft).error());
    // A failing change ends the whole edit with its error; it is not tried again on newer rules,
    // and nothing has been proposed for this draft.
    if (auto changed = change(*draft); !changed) co_return fail(std::move(changed).error());
    auto announced = rules::keeper_announced_pq_keys(*keeper);
    // Belongs inside the loop and before signing: each attempt starts from a new draft, which does
    // not carry over what was recorded in the last one.
    rules::record_pq_keys(*draft, key, keeper_sealing(*keeper), *announced);
    auto version = rules::make_next_version(std::move(*draft), base.get(), key);
    if (!version) co_return fail(std::move(version).error());
    // No version came out of the draft, so there is nothing to propose. The call still reports
    // Edited::changed, which therefore does not prove that a new version exists.
    if (!*version) co_return Edited::changed;
    auto taken = co_await propose_rules(client, *keeper, *base, **version);
    if (!taken) co_return fail(std::move(taken).error());
    // False means the proposal lost to another version; real failures were returned above.
    if (*taken) co_return Edited::changed;
    // Another version got in first: catch up and make the change again on it.
    auto synced = co_await sync_signed_rules(client, *keeper);
    if (!synced) co_return fail(std::move(synced).error());
    // The next draft must build on the version just fetched, as one built on the old base would
    // lose again.
    base = std::move(*synced);
  }
  // Reached only when each of the max_edit_attempts proposals lost to another version.
  co_return fail("others keep changing the rules; try again in a moment");
}

Task<Result<std::string>> set_machine_tags(const RulesClient& client, const proto::Bytes32& network,
                                           std::string machine, std::vector<std::string> add,
                                           std::vector<std::string> remove) {
  // Captures the coroutine's own parameters by reference. They live in its frame until it ends, so
  // they outlast the repeated runs and are still whole for the request below.
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    QV_TRY(rules::draft_set_tags(draft, machine, add, remove));
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) {
    // The lists are copied, and `machine` has to stay intact for the message at the end.
    proto::ControlRequestKind request = proto::control_request::SetTags{machine, add, remove};
    auto tagged = co_await ask_control_for<proto::control_answer::Tagged>(client, std::move(request));
    if (!tagged) co_return fail(std::move(tagged).error());
  }
  co_return fmt::format("Tags of {} saved", machine);
}

Task<Result<std::string>> set_person_role(const RulesClient& client, const proto::Bytes32& network, std::string email,
                                          std::string shown_name, proto::Role role) {
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    QV_TRY(rules::set_role_draft(draft, email, role));
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) {
    proto::ControlRequestKind request = proto::control_request::SetUserRole{email, role};
    auto updated = co_await ask_control_for<proto::control_answer::UserUpdated>(client, std::move(request));
    if (!updated) co_return fail(std::move(updated).error());
  }
  // Only Admin is told apart; another role reads as "a member".
  co_return fmt::format("{} is now {}", shown_name, role == proto::Role::Admin ? "an admin" : "a member");
}

Task<Result<std::string>> set_pq_only_routing(const RulesClient& client, const proto::Bytes32& network, bool on) {
  // Turning the routing on needs a relay of the network's own, so this is asked before the rules
  // are touched. Turning it off skips the question and works without relays.
  if (on) {
    proto::ControlRequestKind request = proto::control_request::Relays{};
    auto relays = co_await ask_control_for<proto::control_answer::Relays>(client, std::move(request));
    if (!relays) co_return fail(std::move(relays).error());
    if (relays->relays.relays.empty())
      co_return fail(
          "post-quantum-only routing needs a relay of the network's own (quorvel-relay); add one first, with Use own "
          "relay on the Relays tab");
  }
  DraftChange change = [on](rules::Draft& draft) -> Result<void> {
    auto& pq = draft.document.pq;
    // Without a post-quantum section there is nothing to switch off, so off succeeds with the
    // draft unchanged, while on has to fail.
    if (!pq) {
      if (on)
        return fail(
            "post-quantum-only routing needs post-quantum signatures first, and the control plane of this network "
            "does not keep them yet: it needs an update");
      return {};
    }
    pq->own_routes = on;
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  // Only turning it on fails here. Off in a network without signed rules is already the case and
  // falls through to the success message.
  if (*edited == Edited::not_signed && on)
    co_return fail(
        "post-quantum-only routing is part of the signed rules; turn them on first, with Turn on signed rules under "
        "Network, Who decides");
  co_return std::string("Saved. Devices follow within moments");
}

// Joins names as in a sentence: one gives "a", two give "a and b", three give "a, b and c". For
// three, i = 1 adds a comma because 2 is not the size, and i = 2 adds " and " because 3 is. An
// empty list gives an empty text.
std::string join_names(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

Task<Result<std::string>> revoke_join_key(const RulesClient& client, const proto::Bytes32& network, std::string id) {
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    QV_TRY(rules::draft_take_join_key(draft, id));
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) {
    // `id` is sent as the caller gave it, the same value the rules edit looks for.
    proto::ControlRequestKind request = proto::control_request::RevokeKey{id};
    auto revoked = co_await ask_control_for<proto::control_answer::KeyRevoked>(client, std::move(request));
    if (!revoked) co_return fail(std::move(revoked).error());
  }
  co_return std::string("The key does not work any more");
}

Task<Result<std::string>> remove_person(const RulesClient& client, const proto::Bytes32& network, std::string email,
                                        std::string shown_name) {
  // Filled from one of two places, the rules edit or the control plane's answer, so that the
  // closing message can name the devices that went with the person.
  std::vector<std::string> devices;
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    // Assigned, not appended, so a repeated edit leaves only the devices found in the last draft.
    devices = QV_TRY(rules::draft_remove_person(draft, email)).devices;
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) {
    proto::ControlRequestKind request = proto::control_request::RemoveUser{email};
    auto removed = co_await ask_control_for<proto::control_answer::UserRemoved>(client, std::move(request));
    if (!removed) co_return fail(std::move(removed).error());
    devices = std::move(removed->devices);
  }
  if (devices.empty()) co_return fmt::format("{} removed", shown_name);
  co_return fmt::format("{} removed with {}", shown_name, join_names(devices));
}

// Builds a ticket from two sources: the control plane gives the base ticket and perhaps a pass,
// and the locally kept rules give the network, version number and head. `secret` must be the one
// whose invitation the rules record, since the ticket's key is derived from it.
Task<Result<proto::JoinTicket>> ticket_trust(const RulesClient& client, const proto::Bytes32& network,
                                             const proto::Bytes32& secret) {
  proto::TrustRequest request = proto::trust_request::NewTicket{};
  auto answer = co_await ask_trust(client, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  auto* given = std::get_if<proto::trust_answer::Ticket>(&*answer);
  if (!given) co_return fail(unexpected_answer(*answer));
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  auto kept = rules::keeper_rules(*keeper);
  // The kept rules are what the ticket vouches for, so without them no ticket is made, even though
  // the control plane has already given one.
  if (!kept) co_return fail("the rules of this network are not signed (see Who decides under Network)");
  proto::JoinTicket ticket = std::move(given->ticket);
  proto::TicketTrust trust;
  trust.network = kept->document.id;
  // Number and head are read from the same `kept` object, so that they describe one version.
  trust.number = kept->newest_number();
  trust.head = rules::header_hash(kept->newest().header);
  trust.secret = secret;
  // The pass has to be taken out before the next line overwrites ticket.trust. It is the only part
  // of the control plane's trust data that is kept.
  if (ticket.trust) trust.pass = std::move(ticket.trust->pass);
  ticket.trust = std::move(trust);
  ticket.key = rules::join_key_from_ticket(secret);
  co_return ticket;
}

Task<Result<std::string>> invite_person(const RulesClient& client, const proto::Bytes32& network, std::string email,
                                        std::string name, proto::Role role, std::uint64_t valid_secs,
                                        bool existing) {
  // Someone already in the network needs only a new join key, tied to the email address; `name` is
  // not used on this path.
  if (existing) {
    proto::control_request::CreateJoinKey options{proto::DeviceKind::Client, role, false, valid_secs, email};
    auto made = co_await create_join_key(client, network, std::move(options));
    if (!made) co_return fail(std::move(made).error());
    co_return mesh::encode_join_ticket(made->ticket);
  }
  // Drawn outside the change, so that repeated attempts record the same secret that later goes
  // into the ticket.
  auto drawn = new_ticket_secret();
  if (!drawn) co_return fail(std::move(drawn).error());
  proto::Bytes32 secret = *drawn;
  SecretWipe wipe{secret};
  // Person and invitation go into one draft, so they reach the rules in the same version; if
  // either step fails, neither is proposed.
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    QV_TRY(rules::add_person_draft(draft, email, name, role));
    rules::InvitationRequest invitation{email, valid_secs, rules::KeyKind::Client, role, false};
    QV_TRY(rules::add_invitation_draft(draft, invitation, secret));
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) {
    proto::ControlRequestKind request = proto::control_request::AddUser{email, name, role, valid_secs};
    auto added = co_await ask_control_for<proto::control_answer::UserAdded>(client, std::move(request));
    if (!added) co_return fail(std::move(added).error());
    // Without signed rules the control plane's own ticket is used, and the secret drawn above goes
    // nowhere.
    co_return mesh::encode_join_ticket(added->ticket);
  }
  // Comes after the edit, because the ticket is of use only once the rules record the invitation
  // for this secret.
  auto ticket = co_await ticket_trust(client, network, secret);
  if (!ticket) co_return fail(std::move(ticket).error());
  co_return mesh::encode_join_ticket(*ticket);
}

Task<Result<proto::Rule>> remove_access_rule(const RulesClient& client, const proto::Bytes32& network,
                                             std::uint64_t id) {
  proto::Rule removed;
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    removed = QV_TRY(rules::draft_find_rule(draft, id));
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::changed) co_return removed;
  proto::ControlRequestKind request = proto::control_request::RemoveRule{id};
  auto answer = co_await ask_control_for<proto::control_answer::RuleRemoved>(client, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  // Without signed rules the change never ran, so the rule comes from the control plane's answer.
  co_return answer->rule;
}

}  // namespace quorvel::mesh
