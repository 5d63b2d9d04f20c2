#pragma once
// Whether SSH access through the system is set up in an SSH folder: its
// `config` has the line "Include quorvel/config" (trimmed of blanks, exactly
// that case and spacing), and `quorvel/config` exists there.

#include <filesystem>

#include "base/error.hpp"

namespace quorvel::mesh::rules {

// A missing `config` is false; any other failure to read it is an error.
Result<bool> ssh_access_is_on(const std::filesystem::path& ssh_dir);

}  // namespace quorvel::mesh::rules
