#pragma once
// Files of this computer as the desktop hands them on: a file's folder
// shown in the file manager, a path as a person reads it, and the session's
// variables a program opened for the person needs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel::desktop {

// Opens the folder that holds `path` (the path itself when it has no parent)
// with `opener`, and waits for it: "{path} is no longer there", "Could not
// open the folder" (it could not be started; the cause behind it), or
// "Could not open the folder. {its error output}". Blocks: run it on the
// pool for blocking work, never on the window's thread.
Result<void> open_folder(const std::filesystem::path& path, std::string_view opener = "xdg-open");

// A path inside the home folder ($HOME) as "~/{rest}"; the home folder
// itself, any other path, and every path without a known home in full.
std::string tilde_path(const std::filesystem::path& path);
std::string tilde_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// The variables of the person's desktop session (display, bus, home) that a
// program opened for them needs, as the command runner passes them on.
std::vector<std::pair<std::string, std::string>> session_environment();

}  // namespace quorvel::desktop
