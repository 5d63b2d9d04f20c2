#pragma once
// The relays of the networks as a command beside the running server changes
// them: `quorvel-control relay set` and `relay clear` write the store alone,
// and the running server stays where the devices reach it until it
// restarts. The server looks again every few seconds (the relay door's
// keeper does) and once more as it stops, and announces every network whose
// devices now get other relays or fallback relays, so that their watches
// send them while the devices still reach the server where they do now.

#include <chrono>

#include "control/server/control_server.hpp"

namespace quorvel::server {

inline constexpr auto relay_lists_look = std::chrono::seconds(2);

// Announces the networks whose relays or fallback relays differ from what
// the look before read; the first look reads them only. A look that finds
// the store unchanged by any other process since the last one reads
// nothing more. True when it announced a network.
bool announce_relay_changes(const ControlServer& server);

}  // namespace quorvel::server
