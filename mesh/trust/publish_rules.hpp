#pragma once
// Turning the signed rules on: this device has made the network's first
// version and holds it in its keeper; the control plane, which does not know
// the network's rules yet, answers the catch-up with Unsigned and gets them
// uploaded (Restore).

#include <memory>
#include <optional>

#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/checked_rules.hpp"

namespace quorvel::mesh::trust {

// The newest kept rules when they are the version this device published:
// without an expected recovery key, version 1 signed by this device that
// records none; with one, a version that records exactly that key. Null
// otherwise (another device was first, or the upload failed); it never fails,
// and callers say what that means in their own words.
Task<std::shared_ptr<const rules::CheckedRules>> publish_rules(const RulesClient& client,
                                                              const proto::Bytes32& network,
                                                              std::optional<proto::Bytes32> expected_recovery);

}  // namespace quorvel::mesh::trust
