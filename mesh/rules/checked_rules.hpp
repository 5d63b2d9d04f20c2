#pragma once
// The verified rules a device holds. Only the chain check makes one; after
// that only the claims walk and a newer directory change it.

#include <optional>
#include <vector>

#include "mesh/rules/document.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::rules {

// A device keeps at most this many of the newest headers.
inline constexpr std::size_t kept_headers = 1000;

struct CheckedRules {
  // Consecutive and ascending; never empty.
  std::vector<proto::SignedHeader> headers;
  // Exactly the bytes whose hash the newest header names.
  ByteString document_bytes;
  Document document;
  // Empty when no directory was received.
  ByteString directory_bytes;
  std::optional<Directory> directory;
  // The claims that still admit a device, in the order they were admitted.
  std::vector<proto::Claim> claims;
  // Seals of the kept headers.
  std::vector<proto::Seal> seals;
  // The signers of the newest seal; none while the chain was never sealed.
  std::optional<proto::Signers> signers_in_force;
  QV_RECORD(CheckedRules, headers, document_bytes, document, directory_bytes, directory, claims, seals,
            signers_in_force)

  const proto::SignedHeader& newest() const { return headers.back(); }
  std::uint64_t newest_number() const { return headers.back().header.number; }
};

}  // namespace quorvel::mesh::rules
