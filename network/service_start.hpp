#pragma once
// What the network service checks and takes before it starts: options that
// could only fail later (an --allow that is no user number would keep the
// pipe unbound for ever, with nothing but a warning), and its state folder,
// made private and locked so that a second service on it says so at once.

#include "base/error.hpp"
#include "base/instance_lock.hpp"
#include "network/run_service.hpp"

namespace quorvel::network {

inline constexpr std::string_view program_name = "quorvel-network";

// The --allow texts as user numbers ("{} is not a user number"), a pipe path
// that fits a socket address, then the state folder made and checked
// (base/state_dir.hpp) and its lock taken ("quorvel-network is already
// running with the state folder {}").
Result<InstanceLock> prepare_service_start(const RunConfig& config);

// The folder of the local pipe, made (0755: the socket in it is open to every
// local user, who must be able to reach it) when it is missing.
Result<void> make_pipe_dir(const std::filesystem::path& pipe);

}  // namespace quorvel::network
