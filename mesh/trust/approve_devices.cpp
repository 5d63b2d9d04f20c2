/*
 * Turns a yes or no for a waiting device into a request and a sentence to show. A no goes to
 * remove_device; a yes goes through the signed rules when the job carries a waiting entry, and to
 * the control plane as ApproveDevice when it does not. With signed rules, this device's own
 * standing decides the road: a signer of the next version edits the rules, while any other device
 * presents a vouch and reads the synced rules to learn whether it was enough.
 */
#include "mesh/trust/approve_devices.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/encoding.hpp"
#include "mesh/control/device_removal.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/claims.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh::trust {

namespace {

constexpr std::string_view not_signed_any_more = "the rules are not signed any more";

// The admitted device leaves the edit through a captured reference, because the change itself
// returns only success or an error. The captures point into this frame, which stays alive while
// the edit is awaited.
Task<Result<proto::Device>> admit_as_admin(const RulesClient& client, const proto::Bytes32& network,
                                           const proto::Waiting& waiting) {
  proto::Device admitted;
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    admitted = QV_TRY(rules::draft_admit_device(draft, waiting));
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, change);
  if (!edited) co_return fail(std::move(edited).error());
  // The caller has already found signed rules, but the edit looks for itself, so the network can
  // still turn out unsigned here.
  if (*edited == Edited::not_signed) co_return fail(std::string(not_signed_any_more));
  co_return admitted;
}

// A device that signs no version says yes for the device; whether that is
// enough the rules tell once the control plane took the claim.
Task<Result<proto::Device>> vouch_for(const RulesClient& client, rules::Keeper& keeper,
                                      const rules::CheckedRules& base, const proto::Waiting& waiting) {
  const std::uint64_t now = rules::unix_now_ms();
  proto::Claim claim;
  claim.device = waiting.id;
  claim.place = waiting.place;
  // The proof covers the same id, place and time that the claim carries, so `now` is read once and
  // used for both; a second clock reading could put a time in the claim that was not signed.
  claim.proof = rules::sign_vouch(base.document.id, client.endpoint->secret_key(), waiting.id, waiting.place,
                                  base.newest_number(), now);
  claim.name = waiting.name;
  claim.host = waiting.host;
  claim.time_ms = now;
  proto::TrustRequest present = proto::trust_request::Present{std::move(claim)};
  auto answer = co_await ask_trust(client, std::move(present));
  if (!answer) co_return fail(std::move(answer).error());
  // The answer to Present is not looked into. Only the rules synced after it tell whether the
  // device got in, so the sync has to follow the claim.
  auto synced = co_await sync_signed_rules(client, keeper);
  if (!synced) co_return fail(std::move(synced).error());
  // Read anew, since the question and the sync took time and admission is judged at this moment.
  const std::uint64_t at = rules::unix_now_ms();
  const rules::Document& document = (*synced)->document;
  // A member of the document, or admitted by a claim such as this vouch.
  if (const rules::Member* member = rules::find_member(document, waiting.id))
    co_return rules::device_from_rules(document, *member, at);
  for (const rules::Member& m : rules::admitted_devices(**synced, at))
    if (m.id == waiting.id) co_return rules::device_from_rules(document, m, at);
  co_return fail("an admin has to say yes to this device");
}

}  // namespace

Task<Result<proto::Device>> admit_waiting_device(const RulesClient& client, const proto::Bytes32& network,
                                                 proto::Waiting waiting) {
  const proto::Waiting entry = waiting;
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  auto loaded = co_await load_rules(client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (std::holds_alternative<NotSigned>(*loaded)) co_return fail(std::string(not_signed_any_more));
  // Shares ownership of the checked rules, so they stay valid through vouch_for even if its sync
  // gives the keeper others.
  const auto base = std::get<std::shared_ptr<const rules::CheckedRules>>(std::move(*loaded));
  if (signs_next_version(*base, client.endpoint->id())) {
    auto admitting = admit_as_admin(client, network, entry);
    co_return co_await std::move(admitting);
  }
  auto vouching = vouch_for(client, *keeper, *base, entry);
  co_return co_await std::move(vouching);
}

Task<Result<proto::Device>> approve_device(const RulesClient& client, std::string device) {
  proto::ControlRequest request;
  request.request = proto::control_request::ApproveDevice{std::move(device)};
  auto answer = co_await ask_control(client, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  auto approved = answer_as<proto::control_answer::Approved>(std::move(*answer));
  // An answer of another kind than Approved ends here as an error, apart from a failed question
  // above.
  if (!approved) co_return fail(std::move(approved).error());
  co_return std::move(approved->device);
}

Task<Result<std::string>> approve_waiting_device(const RulesClient& client, const proto::Bytes32& network,
                                                 ApprovalJob job) {
  const ApprovalJob captured = job;
  std::string id_text = crypto::to_hex(captured.id);
  // A refusal takes the same road with or without a waiting entry, and uses only the id in
  // hexadecimal.
  if (!captured.approve) {
    auto refusing = remove_device(client, network, std::move(id_text));
    auto refused = co_await std::move(refusing);
    if (!refused) co_return fail(std::move(refused).error());
    co_return fmt::format("{} was refused", captured.shown_name);
  }
  // Only a starting value: both branches below assign it, so the empty error text never reaches
  // the page.
  Result<proto::Device> approved = fail("");
  // This road uses the id inside the entry and the other one uses the job's own id, so both have
  // to name the same device.
  if (captured.waiting) {
    auto admitting = admit_waiting_device(client, network, *captured.waiting);
    approved = co_await std::move(admitting);
  } else {
    auto approving = approve_device(client, std::move(id_text));
    approved = co_await std::move(approving);
  }
  if (!approved) co_return fail(std::move(approved).error());
  co_return fmt::format("{} is approved. To reach that computer, choose \u201cAdd this computer\u201d on it.",
                        captured.shown_name);
}

}  // namespace quorvel::mesh::trust
