#pragma once
// Turning received versions into checked rules: from nothing, starting at a
// first version, or on top of the rules already held. Every test runs in a
// fixed order and the first failure ends the check; nothing of a failed check
// is kept. The checks verify one ed25519 signature and, once the chain is
// sealed, one ML-DSA-65 seal per version: run them off the async threads.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/checked_rules.hpp"

namespace quorvel::mesh::rules {

// How far ahead of now a new version may be dated.
inline constexpr std::uint64_t future_slack_ms = 600'000;

Result<CheckedRules> check_first_version(const proto::TrustState& received);
// `now` 0 (a clock before 1970) turns the two time tests off.
Result<CheckedRules> check_rules_chain(const CheckedRules& held, const proto::TrustState& received,
                                       std::uint64_t now);
Result<CheckedRules> make_checked_state(std::vector<proto::SignedHeader> chain, std::vector<proto::Seal> seals,
                                        std::optional<proto::Signers> in_force, const proto::TrustState& received,
                                        const CheckedRules* held, std::uint64_t now);
Result<void> check_header_against_chain(std::span<const proto::SignedHeader> held, const proto::SignedHeader& header);

// The test of a first header while the gathered list is empty (the keeper's).
using FirstHeaderCheck = std::function<Result<void>(const proto::SignedHeader&)>;
Result<void> append_rules_headers(std::vector<proto::SignedHeader>& gathered,
                                  std::span<const proto::SignedHeader> page, bool forbid_empty,
                                  const FirstHeaderCheck& first_header_check);

}  // namespace quorvel::mesh::rules
