#pragma once
// The async main of quorveld: one subcommand on the run time that the entry
// built, with the state directory the entry chose. `run` serves until it is
// stopped; every other command does its work, prints its report and ends.

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "daemon/cli/command.hpp"

namespace quorvel::daemon {

Task<Result<void>> agent_main(Runtime& runtime, std::filesystem::path state_dir, Command command, bool system);

}  // namespace quorvel::daemon
