#pragma once
// Turning a draft into the next signed version: bring the post-quantum keys
// up to date, tell whether anything changed, prune what has outlived its
// purpose, encode directory and document and read them back with the
// receivers' own checks, then sign the header with ed25519 and, when the
// rules carry post-quantum keys, seal it with ML-DSA-65.

#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "mesh/rules/draft.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::uint64_t invitation_grace_ms = 604'800'000;
inline constexpr std::uint64_t removal_memory_ms = 5'184'000'000;
inline constexpr std::uint64_t spent_pass_grace_ms = 600'000;

struct NextVersion {
  // Exactly one.
  std::vector<proto::SignedHeader> headers;
  ByteString document;
  ByteString directory;
  // One when the document has a post-quantum part.
  std::vector<proto::Seal> seals;
  QV_RECORD(NextVersion, headers, document, directory, seals)
};

void record_pq_keys(Draft& draft, const crypto::SecretKey& key, bool sealing, std::span<const proto::Binding> bindings);

// None when the draft changes nothing.
Result<std::optional<NextVersion>> make_next_version(Draft draft, const CheckedRules* current,
                                                     const crypto::SecretKey& key);

}  // namespace quorvel::mesh::rules
