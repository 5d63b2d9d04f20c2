#pragma once
// Small questions asked of the checked rules.

#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::rules {

bool device_admitted_now(const CheckedRules& rules, const Bytes32& device, std::uint64_t now);
// Fewer than two distinct hosts can sign, and no recovery key.
bool rules_are_fragile(const CheckedRules& rules, std::span<const proto::Device> devices);
Role waiting_person_role(const CheckedRules& rules, const proto::Waiting& waiting);
// Takes a newer directory of people when it is the one the document names.
Result<void> keep_directory(CheckedRules& rules, std::span<const std::uint8_t> bytes);

struct UnsealedVersion {
  std::uint64_t number = 0;
  Bytes32 head{};
};
// Sound saved rules whose newest version lacks the seal its document needs.
std::optional<UnsealedVersion> unsealed_newest_version(const proto::TrustState& state);

// The first 80 bits of a value as "ABCD-EFGH-JKLM-NPQR".
std::string check_code(std::span<const std::uint8_t> value);

// The check code of the hash of a header's signers with its recovery key:
// the fingerprint by which people compare who may change the network.
std::string signers_fingerprint(const proto::Header& header);

}  // namespace quorvel::mesh::rules
