/*
 * Makes join keys and lists the open ones, through the control server or by this device's own
 * signature. create_join_key loads the rules first and takes one of three roads: no signed rules,
 * a device that cannot sign the next version, or one that can. The secret drawn here serves the
 * last two. request_join_key serves the first two, and also the case where the edit finds no
 * signed rules after all.
 */
#include "mesh/control/join_keys.hpp"

#include <algorithm>

#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/people_and_keys.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh {

namespace {

using Held = std::shared_ptr<const rules::CheckedRules>;

// The rules part a member's device puts into the control server's ticket:
// the newest kept version and a pass for the ticket's key, signed here.
MadeKey with_member_pass(MadeKey made, const rules::CheckedRules& held, const crypto::SecretKey& device_key,
                         const proto::Bytes32& secret) {
  // The pass ends after an hour or with the control server's key, whichever comes first: a key
  // good for ten minutes gives a ten-minute pass, a key good for a day gives one hour. The
  // saturating sum stays at the largest value instead of wrapping round to a time in the past.
  std::uint64_t until = rules::add_saturating(now_ms(), member_pass_ms);
  if (made.expires_ms && *made.expires_ms < until) until = *made.expires_ms;
  // The secret is the seed of the ticket's key pair. The pass names the public half, so it fits
  // whoever can sign with the secret in the same ticket.
  const proto::Bytes32 ticket_key = crypto::SecretKey::from_seed(secret).public_key();
  proto::TicketTrust trust;
  trust.network = held.document.id;
  trust.number = held.newest_number();
  trust.head = rules::header_hash(held.newest().header);
  trust.secret = secret;
  trust.pass = rules::sign_pass(held.document.id, device_key, ticket_key, trust.number, until);
  made.ticket.trust = std::move(trust);
  // The made key lapses with its pass, even where the control server gave a later time or none.
  made.expires_ms = until;
  return made;
}

}  // namespace

Result<proto::Bytes32> new_ticket_secret() {
  proto::Bytes32 secret{};
  // The key it came from wipes its own copy when it goes.
  const auto key = QV_TRY(crypto::SecretKey::try_generate());
  std::copy(key.seed().begin(), key.seed().end(), secret.begin());
  return secret;
}

// Holds a reference, so the array must outlive the guard. create_join_key declares the secret
// first, and locals are destroyed in reverse order.
SecretWipe::~SecretWipe() { crypto::wipe(secret); }

Task<Result<MadeKey>> request_join_key(const RulesClient& client, JoinKeyOptions options) {
  auto asking = ask_control_for<proto::control_answer::JoinKey>(client, std::move(options));
  auto made = co_await std::move(asking);
  if (!made) co_return fail(std::move(made).error());
  co_return MadeKey{std::move(made->ticket), made->expires_ms};
}

Task<Result<MadeKey>> create_join_key(const RulesClient& client, const proto::Bytes32& network,
                                      JoinKeyOptions options) {
  const proto::Bytes32 device = client.endpoint->id();
  auto keeper = rules::shared_keeper(device, network, std::nullopt);
  auto loaded = co_await load_rules(client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (std::holds_alternative<NotSigned>(*loaded)) {
    auto requesting = request_join_key(client, std::move(options));
    co_return co_await std::move(requesting);
  }
  const Held held = std::get<Held>(std::move(*loaded));

  auto drawn = new_ticket_secret();
  if (!drawn) co_return fail(std::move(drawn).error());
  proto::Bytes32 secret = *drawn;
  SecretWipe wipe{secret};
  if (!signs_next_version(*held, device)) {
    auto requesting = request_join_key(client, std::move(options));
    auto made = co_await std::move(requesting);
    if (!made) co_return fail(std::move(made).error());
    co_return with_member_pass(std::move(*made), *held, client.endpoint->secret_key(), secret);
  }

  // Copied from options, not moved, because the not_signed case below still hands all of options
  // to the control server.
  rules::InvitationRequest invitation;
  invitation.person = options.user;
  invitation.valid_secs = options.ttl_secs;
  invitation.kind = options.kind == proto::DeviceKind::Agent ? rules::KeyKind::Agent : rules::KeyKind::Client;
  invitation.role = options.role;
  invitation.reusable = options.reusable;
  std::optional<std::uint64_t> until;
  // Captures locals by reference, which holds because the edit is awaited before this function
  // returns. The invitation's end comes out through until.
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    until = QV_TRY(rules::add_invitation_draft(draft, invitation, secret));
    return {};
  };
  auto editing = edit_signed_rules(client, network, std::move(change));
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) {
    auto requesting = request_join_key(client, std::move(options));
    co_return co_await std::move(requesting);
  }
  // Asked for after the edit succeeded, so a refused edit yields no ticket.
  auto ticket = co_await ticket_trust(client, network, secret);
  if (!ticket) co_return fail(std::move(ticket).error());
  co_return MadeKey{std::move(*ticket), until};
}

Task<Result<std::vector<proto::JoinKeyInfo>>> list_keys(const RulesClient& client, const proto::Bytes32& network) {
  auto view = co_await admin_view(client, network);
  if (!view) co_return fail(std::move(view).error());
  if (*view) {
    const rules::Draft& draft = **view;
    auto out = rules::join_keys_from_rules(draft, draft.time_ms);
    // Stable, so keys made in the same millisecond keep the order in which they came from the
    // rules.
    std::stable_sort(out.begin(), out.end(), [](const proto::JoinKeyInfo& a, const proto::JoinKeyInfo& b) {
      return a.created_ms > b.created_ms;
    });
    co_return out;
  }
  auto asking = ask_control_for<proto::control_answer::Keys>(client, proto::control_request::ListKeys{});
  auto keys = co_await std::move(asking);
  if (!keys) co_return fail(std::move(keys).error());
  co_return std::move(keys->keys);
}

}  // namespace quorvel::mesh
