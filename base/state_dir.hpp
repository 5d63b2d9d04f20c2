#pragma once
// A program's state folder: it holds the device key, memberships and
// registries, so nobody but the program's own user may write to it, nor
// rename it away and put a folder of their own in its place.

#include <filesystem>

#include "base/error.hpp"

namespace quorvel {

// Creates the folder and its missing parents (0700 for what is made), then
// finds it as the kernel does, following links (a folder moved to another
// disk behind one is judged where it is), and checks every folder on the
// way: the folders that hold a link and those it leads through must be the
// system's or this user's, and others may write to one only where the
// sticky bit keeps them from renaming what is not theirs (as /tmp). The
// state folder itself must be a folder ("{} is not safe to use: it is a
// link, not a folder", met only when the path changes under the check) of
// this user ("... it belongs to another user (uid {})") that group or
// others may not write to ("... other users can write to it"; such a folder
// is not repaired). A folder above is named by where it is, the state
// folder as given. A state folder that others may only read or enter is
// narrowed to 0700. Other failures read "creating {}", "checking {}" and
// "restricting {}" with the path, in front of the cause.
Result<void> secure_state_dir(const std::filesystem::path& dir);

}  // namespace quorvel
