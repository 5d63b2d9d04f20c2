#pragma once
// The order in which a run-as policy keeps its uses: by scope (all Windows
// machines, then tags, then single machines; tags by their bytes, machines by
// their ids), then by the list of programs, element by element, a list
// before any longer list that starts with it. Uses equal in both are equal,
// whatever else they hold; a policy holds each at most once.

#include <span>
#include <string>

#include "proto/control_request.hpp"

namespace quorvel::mesh::rules {

bool run_as_use_less(const proto::RunAsScope& scope_a, std::span<const std::string> programs_a,
                     const proto::RunAsScope& scope_b, std::span<const std::string> programs_b);

// For any use that has a `scope` and a list of `programs`.
template <class Use>
bool run_as_use_less(const Use& a, const Use& b) {
  return run_as_use_less(a.scope, a.programs, b.scope, b.programs);
}

}  // namespace quorvel::mesh::rules
