#pragma once
// The next version of a network's signed rules, made by its admin: the
// tests change the current document and propose the result.

#include <functional>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "control/world/world.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::testing {

// `admin` proposes the version that `change` makes of the current one;
// fails when it changed nothing or the control plane did not take it.
Task<Result<void>> propose_next_rules(World& world, const WorldDevice& admin,
                                      std::function<void(mesh::rules::Document&)> change);

}  // namespace quorvel::testing
