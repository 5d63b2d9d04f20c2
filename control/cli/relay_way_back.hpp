#pragma once
// Before `relay set` or `relay clear` stores a change: the networks whose
// devices it would leave without a way to the control plane once
// `quorvel-control run` restarts on the new lists. After the restart the
// control plane is at the relays of its list and at those the networks name
// for themselves (the doors); a device knows it at the relays its network
// named until then and at the one its ticket named (the server's own
// addresses as the running server stores them). The devices that are
// online learn the new relays from the running server before it restarts;
// a network whose known relays none of the new places share loses its
// devices that are off until then, and one left with no relay at all loses
// every device that reaches the control plane through one.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/store.hpp"

namespace quorvel::control {

struct RelayChange {
  // The control plane's list after the change, when it changes.
  std::optional<std::vector<std::string>> control;
  // The network (its id) whose own relays change, and them after it.
  std::optional<std::string> network;
  store::OwnRelays own;
};

// Each network without a way back, one warning line on standard error.
Result<void> warn_of_no_way_back(store::LockedStore& locked, const RelayChange& change);

}  // namespace quorvel::control
