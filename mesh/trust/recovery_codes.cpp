/*
 * Derives keys from a recovery code and uses them to prove the code to the control plane, to
 * change which code the rules record, and to turn a waiting device into an admin device. Setting,
 * clearing and upgrading a code run as draft changes through edit_signed_rules; recovery builds
 * its own version on rules fetched with a signed proof and signs it with the old code's key. The
 * operations share the keeper of this device and network, so versions kept by one step serve the
 * next. When it is unclear whether a set or a recovery was stored, the control plane's newest
 * version decides.
 */
#include "mesh/trust/recovery_codes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/contexts.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh::trust {

namespace {

using RulesPtr = std::shared_ptr<const rules::CheckedRules>;

std::shared_ptr<rules::Keeper> keeper_of(const RulesClient& client, const proto::Bytes32& network) {
  return rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
}

// Where a recovery fetch starts: just before the newest kept version, so
// that the answer begins with a version this device holds.
std::optional<std::uint64_t> recover_since(rules::Keeper& keeper) {
  std::lock_guard lock(keeper.state_mutex);
  if (keeper.state.rules) {
    // With version 7 kept the fetch starts after 6, so 7 itself comes back. 0 stays 0 because the
    // unsigned subtraction would wrap.
    const std::uint64_t n = keeper.state.rules->newest_number();
    return n == 0 ? 0 : n - 1;
  }
  if (keeper.state.asked) return keeper.state.asked->number;
  return std::nullopt;
}

// Any outcome other than signed_rules, no_answer included, ends in the text that the rules are not
// signed.
Task<Result<void>> require_signed(const RulesClient& client) {
  auto outcome = co_await fetch_signed_rules(client);
  if (!outcome) co_return fail(std::move(outcome).error());
  if (*outcome != SignedRulesOutcome::signed_rules) co_return fail(std::string(rules_not_signed_text));
  co_return Result<void>{};
}

}  // namespace

// The ML-DSA-65 key is derived from the ed25519 secret that the code gives, so the code alone
// reproduces both keys.
Result<RecoveryKeys> recovery_keys(std::string_view code) {
  auto key = QV_TRY(rules::recovery_key_from_code(code));
  const auto pq = crypto::device_pq_key(key);
  return RecoveryKeys{key, key.public_key(), crypto::pq_key_id(pq->public_key())};
}

Result<std::shared_ptr<const crypto::MlDsa65KeyPair>> recovery_pq_key(std::string_view code) {
  auto key = QV_TRY(rules::recovery_key_from_code(code));
  return crypto::device_pq_key(key);
}

// The context comes first and the device id after it: 24 bytes with the NUL, then 32, which makes
// 56. Because the id is signed too, a proof made for one device does not fit another.
proto::ByteString recovery_proof_message(const proto::Bytes32& device) {
  const std::string_view context = crypto::contexts::recovery_signing;
  proto::ByteString message(context.size() + device.size());
  std::copy(context.begin(), context.end(), message.begin());
  std::copy(device.begin(), device.end(), message.begin() + static_cast<std::ptrdiff_t>(context.size()));
  return message;
}

Task<Result<Recovered>> recover_rules(const RulesClient& client, rules::Keeper& keeper,
                                      const crypto::SecretKey& recovery) {
  const proto::Bytes32 device = client.endpoint->id();
  const proto::ByteString proof = rules::sign_bytes(recovery, recovery_proof_message(device));
  // Refers to the proof in this frame, which outlives the awaited fetch; the same proof goes along
  // whatever since is asked.
  const PageQuestion question = [&proof](std::optional<std::uint64_t> since) -> proto::TrustRequest {
    return proto::trust_request::Recover{since, proof};
  };
  auto fetched = co_await fetch_rules_pages(client, keeper, recover_since(keeper), question);
  if (!fetched) co_return fail(std::move(fetched).error());
  if (fetched->end == FetchedRules::End::not_signed) co_return fail(std::string(rules_not_signed_text));
  if (fetched->end == FetchedRules::End::behind)
    co_return fail(
        fmt::format("the control plane only has version {} of the rules, which is too old", fetched->newest));
  const auto& waiting = fetched->state.waiting;
  auto own = std::find_if(waiting.begin(), waiting.end(), [&](const proto::Waiting& w) { return w.id == device; });
  // Copied out before the state goes to the keeper. That the entry is missing is reported last, so
  // a wrong code is named before a missing sign-in.
  std::optional<proto::Waiting> own_entry;
  if (own != waiting.end()) own_entry = *own;
  auto accepted = rules::keeper_accept_versions(keeper, fetched->state);
  if (!accepted) co_return fail(std::move(accepted).error());
  auto kept = rules::keeper_rules(keeper);
  if (!kept) co_return fail("the rules were not kept");
  const auto& recorded = kept->newest().header.recovery;
  // Rules that record no recovery key fail here just like rules that record another one.
  if (!recorded || *recorded != recovery.public_key()) co_return fail(std::string(not_this_code_text));
  if (!own_entry) co_return fail("sign in on this device first");
  co_return Recovered{std::move(kept), std::move(*own_entry)};
}

// Goes through the same fetch and checks as recover_with_code but proposes no version; the
// versions received on the way stay in the keeper.
Task<Result<void>> check_recovery_code(const RulesClient& client, const proto::Bytes32& network,
                                       std::string_view code) {
  auto key = rules::recovery_key_from_code(code);
  if (!key) co_return fail(std::move(key).error());
  auto signed_rules = co_await require_signed(client);
  if (!signed_rules) co_return fail(std::move(signed_rules).error());
  auto keeper = keeper_of(client, network);
  auto recovered = co_await recover_rules(client, *keeper, *key);
  if (!recovered) co_return fail(std::move(recovered).error());
  co_return Result<void>{};
}

// Without a code both optionals stay empty and the edit writes them as they are, which clears the
// code. The public key and the post-quantum key id are written together, so they cannot end up
// belonging to different codes.
Task<Result<void>> set_recovery_code(const RulesClient& client, const proto::Bytes32& network,
                                     std::optional<std::string> code) {
  std::optional<proto::Bytes32> public_key, pq_key_id;
  if (code) {
    auto keys = recovery_keys(*code);
    if (!keys) co_return fail(std::move(keys).error());
    public_key = keys->public_key;
    pq_key_id = keys->pq_key_id;
  }
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    draft.header_recovery = public_key;
    draft.pq_recovery = pq_key_id;
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, change);
  if (edited) {
    if (*edited == Edited::not_signed) co_return fail(std::string(rules_not_signed_text));
    co_return Result<void>{};
  }
  Error first = std::move(edited).error();
  // An error that own_refusal recognises is final and returned at once; after any other the
  // version may still have been stored.
  if (own_refusal(first)) co_return fail(std::move(first));
  // The version may have been stored with its answer lost: the control
  // plane's newest version tells.
  auto keeper = keeper_of(client, network);
  auto synced = co_await sync_signed_rules(client, *keeper);
  if (!synced) co_return fail(std::move(first).context(std::string(code_uncertain_text)));
  // Two empty optionals compare equal, so clearing the code counts as done when the newest version
  // records no key.
  if ((*synced)->newest().header.recovery == public_key) co_return Result<void>{};
  co_return fail(std::move(first));
}

// Both checks are needed: the recorded key alone would not show that this device may sign the next
// version, and being able to sign would not show that the new code was recorded.
Task<RulesPtr> recovery_landed(const RulesClient& client, const proto::Bytes32& network,
                               const proto::Bytes32& recovery_public_key) {
  auto keeper = keeper_of(client, network);
  auto synced = co_await sync_signed_rules(client, *keeper);
  if (!synced) co_return nullptr;
  const RulesPtr& rules = *synced;
  if (!signs_next_version(*rules, client.endpoint->id())) co_return nullptr;
  if (rules->newest().header.recovery != recovery_public_key) co_return nullptr;
  co_return rules;
}

// Both codes are parsed before anything is sent, so a mistyped one fails without a request. Each
// attempt then fetches with the old code, builds one version on that base and proposes it.
Task<Result<void>> recover_with_code(const RulesClient& client, const proto::Bytes32& network,
                                     std::string_view old_code, std::string_view new_code) {
  auto old_key = rules::recovery_key_from_code(old_code);
  if (!old_key) co_return fail(std::move(old_key).error());
  auto fresh = recovery_keys(new_code);
  if (!fresh) co_return fail(std::move(fresh).error());
  const proto::Bytes32 new_public = fresh->public_key;
  const proto::Bytes32 new_pq_id = fresh->pq_key_id;
  auto keeper = keeper_of(client, network);
  auto signed_rules = co_await require_signed(client);
  if (!signed_rules) co_return fail(std::move(signed_rules).error());
  // An earlier run whose result was lost may have done it already.
  auto landed = co_await recovery_landed(client, network, new_public);
  if (landed) co_return Result<void>{};

  const proto::Bytes32 device = client.endpoint->id();
  const crypto::SecretKey& device_key = client.endpoint->secret_key();
  // A proposal that was not taken leads to a new fetch and a draft on the newer base. The old code
  // is checked again each time, so the loop ends with an error once somebody else has replaced it.
  for (int attempt = 0; attempt < max_edit_attempts; ++attempt) {
    auto recovered = co_await recover_rules(client, *keeper, *old_key);
    if (!recovered) co_return fail(std::move(recovered).error());
    // Keeps the base alive through the awaits below, where it is passed on by reference and as a
    // raw pointer.
    const RulesPtr base = recovered->rules;
    auto draft = rules::begin_draft(*base, device, rules::unix_now_ms());
    if (!draft) co_return fail(std::move(draft).error());
    if (auto admitted = rules::admit_device_as_admin(*draft, recovered->own); !admitted)
      co_return fail(std::move(admitted).error());
    // Written into the same version that admits the device, so the old code is replaced by the
    // very step that uses it.
    draft->header_recovery = new_public;
    draft->pq_recovery = new_pq_id;
    auto announced = rules::keeper_announced_pq_keys(*keeper);
    rules::record_pq_keys(*draft, device_key, keeper_sealing(*keeper), *announced);
    // Signed by the code's key: no admin device of the network is here.
    auto version = rules::make_next_version(std::move(*draft), base.get(), *old_key);
    if (!version) co_return fail(std::move(version).error());
    if (!*version) co_return fail("there is nothing to change");
    auto taken = co_await propose_rules(client, *keeper, *base, **version);
    if (taken) {
      if (!*taken) continue;
      if (!rules::keeper_rules(*keeper)) co_return fail("the rules were not kept");
      co_return Result<void>{};
    }
    Error first = std::move(taken).error();
    if (own_refusal(first)) co_return fail(std::move(first));
    // The answer may have been lost after the version was stored; finding it in the newest rules
    // counts as success.
    auto stored = co_await recovery_landed(client, network, new_public);
    if (stored) co_return Result<void>{};
    co_return fail(std::move(first));
  }
  co_return fail("others keep changing the rules; try again in a moment");
}

// Adds the post-quantum key id for a code the rules already record; the recorded ed25519 key is
// left as it is.
Task<Result<void>> upgrade_recovery_code(const RulesClient& client, const proto::Bytes32& network,
                                         std::string_view code) {
  auto keys = recovery_keys(code);
  if (!keys) co_return fail(std::move(keys).error());
  const proto::Bytes32 public_key = keys->public_key;
  const proto::Bytes32 pq_key_id = keys->pq_key_id;
  auto keeper = keeper_of(client, network);
  // The shared pointer in this frame keeps the keeper alive until the edit has been awaited, so
  // the change can use a raw pointer.
  rules::Keeper* held = keeper.get();
  DraftChange change = [&public_key, &pq_key_id, held](rules::Draft& draft) -> Result<void> {
    // Compared inside the change, against the draft being edited, so a code that was replaced in
    // the meantime is noticed.
    if (draft.header_recovery != public_key) return fail(std::string(not_this_code_text));
    // Sealing matters only while the document has no post-quantum part; one that has it already
    // passes.
    if (!draft.document.pq && !keeper_sealing(*held))
      return fail(
          "the control plane of this network does not keep post-quantum signatures yet: it needs an update");
    draft.pq_recovery = pq_key_id;
    return {};
  };
  auto edited = co_await edit_signed_rules(client, network, change);
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::not_signed) co_return fail(std::string(rules_not_signed_text));
  co_return Result<void>{};
}

}  // namespace quorvel::mesh::trust
