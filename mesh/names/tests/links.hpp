#pragma once
// The names tests' ways to the control plane of the test world: a device's
// link to the world's network, and a control plane that serves only its
// control and signed-rules protocols (none of the topics).

#include "control/world/world.hpp"
#include "mesh/names/topic.hpp"

namespace quorvel::mesh::names::testing {

using namespace quorvel::testing;

inline Link link_of(const World& w, const WorldDevice& d) { return Link{d.client, w.net}; }

inline WorldOptions without_topics() {
  WorldOptions options;
  options.protocols = {"quorvel/control/4", "quorvel/trust/1"};
  return options;
}

}  // namespace quorvel::mesh::names::testing
