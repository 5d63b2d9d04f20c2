#pragma once
// The running daemon's watch on its membership: `quorveld leave` (another
// process) removes control.toml, and from then on this machine must not go
// on serving the network's devices or staying online at its control plane.
// The file is looked at every two seconds; a file that cannot be read is
// left to the next look, so that a leave is only seen once the file is gone
// or names another network.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "base/stream.hpp"

namespace quorvel::daemon {

inline constexpr auto membership_look_every = std::chrono::seconds(2);

// Ends once control.toml in `state_dir` is gone or names another control
// plane or network than `control` and `network`.
Task<void> wait_membership_ends(std::filesystem::path state_dir, std::string control, std::string network,
                                Clock& clock);

}  // namespace quorvel::daemon
