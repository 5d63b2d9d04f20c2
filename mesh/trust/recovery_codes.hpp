#pragma once
// Recovery codes: the way back into a network whose admin devices are all
// lost. A version of the rules may record the public key derived from a code
// (and the key id of the ML-DSA-65 key derived from it); whoever holds the
// code proves it to the control plane and may sign one version with the
// code's key that makes a waiting device of an admin the network's admin
// device (and records a new code).
//
//   device -> control   Recover(since, sig)   sig: the recovery key's ed25519
//                                             signature over the recovery
//                                             context (with its NUL) and this
//                                             device's endpoint id
//   control -> device   State (pages, like Versions), the waiting list holding
//                       this device | Unsigned | Behind(n) | Refused(text)
//
// Every operation below is one job of a page: it ends in nothing or an error
// whose text is shown. Where a change may or may not have been stored when
// the answer was lost, the operation reads the control plane's newest version
// and counts the change as done only when that version carries it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::trust {

inline constexpr std::string_view rules_not_signed_text =
    "the rules of this network are not signed (see Who decides under Network)";
inline constexpr std::string_view not_this_code_text = "this is not the recovery code of this network";
inline constexpr std::string_view code_uncertain_text =
    "it is not certain which recovery code works now, so keep the old one and the new one, and try again";

// What a code gives: its ed25519 key (which signs), its public key, and the
// key id of the ML-DSA-65 key derived from it the way a device's is.
struct RecoveryKeys {
  crypto::SecretKey key;
  proto::Bytes32 public_key{};
  proto::Bytes32 pq_key_id{};
};
// Fails for a malformed code ("a recovery code has 32 letters and digits,
// without 0, 1, I and O").
Result<RecoveryKeys> recovery_keys(std::string_view code);
// The code's ML-DSA-65 key.
Result<std::shared_ptr<const crypto::MlDsa65KeyPair>> recovery_pq_key(std::string_view code);
// The 56 bytes a recovery proof signs for `device`.
proto::ByteString recovery_proof_message(const proto::Bytes32& device);

struct Recovered {
  std::shared_ptr<const rules::CheckedRules> rules;
  proto::Waiting own;
};
// Proves the code and keeps the versions the answer brings (the keeper keeps
// them even when the checks after that fail).
Task<Result<Recovered>> recover_rules(const RulesClient& client, rules::Keeper& keeper,
                                      const crypto::SecretKey& recovery);

// Whether `code` is the network's recovery code and this device may use it.
Task<Result<void>> check_recovery_code(const RulesClient& client, const proto::Bytes32& network,
                                       std::string_view code);
// An admin device sets, replaces or (without a code) clears the code.
Task<Result<void>> set_recovery_code(const RulesClient& client, const proto::Bytes32& network,
                                     std::optional<std::string> code);
// The control plane's newest version when it makes this device an admin
// device with that recovery key; null otherwise (failures included).
Task<std::shared_ptr<const rules::CheckedRules>> recovery_landed(const RulesClient& client,
                                                                const proto::Bytes32& network,
                                                                const proto::Bytes32& recovery_public_key);
// Makes this waiting device the network's admin device with the old code,
// and records the new code in the same version.
Task<Result<void>> recover_with_code(const RulesClient& client, const proto::Bytes32& network,
                                     std::string_view old_code, std::string_view new_code);
// Records the code's post-quantum key id in the rules.
Task<Result<void>> upgrade_recovery_code(const RulesClient& client, const proto::Bytes32& network,
                                         std::string_view code);

}  // namespace quorvel::mesh::trust
