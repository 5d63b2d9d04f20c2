#pragma once
// A program's state folder: it holds the device key, memberships and
// registries, so nobody but the program's own user may write to it, and it is
// never reached through a link that someone else could turn to another place.

#include <filesystem>

#include "base/error.hpp"

namespace quorvel {

// Creates the folder and its missing parents (0700 for what is made), then
// checks the folder itself without following a final link: a link or another
// kind of file is refused ("{} is not safe to use: it is a link, not a folder"),
// so is a folder of another user ("... it belongs to another user (uid {})")
// and one that group or others may write to ("... other users can write to
// it"; such a folder is not repaired). A folder that others may only read or
// enter is narrowed to 0700. Other failures read "creating {}", "checking {}"
// and "restricting {}" with the path, in front of the cause.
Result<void> secure_state_dir(const std::filesystem::path& dir);

}  // namespace quorvel
