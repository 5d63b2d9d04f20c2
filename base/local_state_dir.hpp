#pragma once
// Where a program keeps its state for one user when no folder is given:
// <local data folder>/Quorvel/<name>. The local data folder is
// $XDG_DATA_HOME when that is an absolute path, else .local/share in the
// home folder ($HOME, else the user's entry in the password database).

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace quorvel {

// Creates nothing. "no local data directory on this platform" without a home.
Result<std::filesystem::path> local_state_dir(std::string_view name);

}  // namespace quorvel
