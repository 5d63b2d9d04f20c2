#pragma once
// Which versions of the checked rules go into one rules message, within its
// size budget. A version's size is the body encoding of its signed header
// plus that of its seal; the document and directory come on top.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/rules/checked_rules.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::uint64_t rules_message_budget = 4'194'304;
inline constexpr std::size_t max_message_headers = 5000;

struct RulesVersions {
  std::vector<proto::SignedHeader> headers;
  // Empty unless the message reaches the newest version.
  ByteString document;
  ByteString directory;
  std::vector<proto::Seal> seals;
  QV_RECORD(RulesVersions, headers, document, directory, seals)
};

enum class Since { after, newest_only };

std::optional<RulesVersions> rules_message_since(const CheckedRules& rules, Since mode, std::uint64_t number,
                                                 std::optional<std::uint64_t> budget);
RulesVersions rules_message_within(const CheckedRules& rules);
// Every version after `number` with the document and without the directory,
// or none when they do not fit.
std::optional<RulesVersions> whole_rules_message(const CheckedRules& rules, std::uint64_t number);
std::size_t count_versions_within(std::span<const proto::SignedHeader* const> headers,
                                  std::span<const proto::Seal> seals, std::uint64_t budget);

// The versions as the chain check reads them.
proto::TrustState as_trust_state(const RulesVersions& versions);

}  // namespace quorvel::mesh::rules
