#pragma once
// The first signed version of a network, built from the overview of its
// unsigned rules: every person, every device not waiting for approval, and
// the rules whose people and devices are all still there. make_next_version
// with no current version writes, checks and signs the draft.

#include <cstdint>

#include "base/error.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/network_overview.hpp"

namespace quorvel::mesh::rules {

Result<Draft> first_signed_rules(const proto::Overview& overview, const Bytes32& by, std::uint64_t time_ms);

}  // namespace quorvel::mesh::rules
