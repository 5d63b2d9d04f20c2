#pragma once
// A command that peers have this machine run under the name of the daemon's
// own program, "quorveld", is the running daemon's own executable, whatever
// PATH holds: a daemon started from a build folder, or installed where the
// account's PATH does not look, still answers its own subcommands (an
// admin's app has it offer a network behind the machine that way). The
// command acts on this daemon's state folder, which it is given in
// QUORVEL_AGENT_DIR. A command line that the shell runs finds it the same
// way: first on its PATH is the folder "bin" of the state folder, whose one
// entry "quorveld" is the running daemon's executable file (a hard link to
// it, or a copy), so that it still runs after the daemon restarted.

#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon/shells/child_process.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view own_program_name = "quorveld";

// The executable that stands for the daemon's own program; the daemon's
// own by default. The test build of the daemon sets another.
void set_own_program(std::filesystem::path program);

// Makes `spec` run the daemon's own executable when its program is named
// as the daemon's; anything else is left as it is.
void run_own_program(ChildSpec& spec, const std::optional<std::filesystem::path>& state_dir);

// Makes the shell of `spec`, which runs a command line, find the daemon's
// own executable under the program's name first on its PATH. Without a
// state folder, or when its folder cannot be made, the shell's PATH stays.
void offer_own_program(ChildSpec& spec, const std::optional<std::filesystem::path>& state_dir);

}  // namespace quorvel::daemon
