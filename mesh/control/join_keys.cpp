#include "mesh/control/join_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {

proto::Bytes32 new_ticket_secret() {
  proto::Bytes32 secret{};
  // The key it came from wipes its own copy when it goes.
  const auto key = crypto::SecretKey::generate();
  std::copy(key.seed().begin(), key.seed().end(), secret.begin());
  return secret;
}

SecretWipe::~SecretWipe() { crypto::wipe(secret); }

Task<Result<MadeKey>> create_join_key(const RulesClient& client, const proto::Bytes32& network,
                                      proto::control_request::CreateJoinKey options) {
  proto::Bytes32 secret = new_ticket_secret();
  SecretWipe wipe{secret};
  rules::InvitationRequest invitation;
  invitation.person = options.user;
  invitation.valid_secs = options.ttl_secs;
  invitation.kind = options.kind == proto::DeviceKind::Agent ? rules::KeyKind::Agent : rules::KeyKind::Client;
  invitation.role = options.role;
  invitation.reusable = options.reusable;
  std::optional<std::uint64_t> until;
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    until = QV_TRY(rules::add_invitation_draft(draft, invitation, secret));
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, std::move(change));
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) {
    proto::ControlRequest request;
    request.request = std::move(options);
    auto answer = co_await ask_control(client, std::move(request));
    if (!answer) co_return fail(std::move(answer).error());
    auto* made = std::get_if<proto::control_answer::JoinKey>(&*answer);
    if (!made) co_return fail(fmt::format("unexpected response: {}", proto::diag_text(*answer)));
    co_return MadeKey{std::move(made->ticket), made->expires_ms};
  }
  auto ticket = co_await ticket_trust(client, network, secret);
  if (!ticket) co_return fail(std::move(ticket).error());
  co_return MadeKey{std::move(*ticket), until};
}

}  // namespace quorvel::mesh
