// Feeds arbitrary bytes, read as the signed rules the control plane sends, to
// the chain check: from nothing, and on top of the rules that the input
// itself would make. Every input ends in checked rules or a failure text.

#include <cstdint>
#include <span>

#include "mesh/rules/chain.hpp"
#include "mesh/rules/claims.hpp"
#include "proto/body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto state = proto::decode_body<proto::TrustState>(std::span<const std::uint8_t>(data, size));
  if (!state) return 0;
  auto first = mesh::rules::check_first_version(*state);
  if (!first) return 0;
  auto again = mesh::rules::check_rules_chain(*first, *state, 1);
  if (again) mesh::rules::take_new_claims(*again, state->claims, 1);
  return 0;
}
