#pragma once
// One start of `quorvel`, from its command line to the end of its window:
//
//   command line -> state folder -> logging -> run time -> device key
//   -> --print-id / --quit -> one running copy per state folder (a later
//   start hands its requests over and ends) -> membership -> network node
//   -> the window, drawn with OpenGL 3, else OpenGL 2
//
// The hidden --agent-change run applies one change of the local agent and
// ends; nothing else of the start happens then.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/app/command_line.hpp"
#include "desktop/app/presence.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view desktop_log_filter = "error,quorvel=info,quorvel_mesh=warn";

// The running program and, when one was given, the state folder made
// absolute. Errors: "locating the app: ...", "cannot make an empty path absolute".
Result<LaunchInfo> locate_app(const std::optional<std::filesystem::path>& given);

// The requests a start hands to the copy that already runs: one Open per
// --open, a Page for --page, else Show unless --hidden.
std::vector<AppRequest> start_requests(const CommandLine& command_line);

// The whole start; the process's exit status comes from it.
Result<void> desktop_main(const CommandLine& command_line);

}  // namespace quorvel::desktop
