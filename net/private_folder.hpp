#pragma once
// The state folders of quorvel-net (/var/lib/quorvel-net, the --state-dir
// folder, /var/lib/quorvel-helper) hold what the next start relies on to undo
// its changes to the system, so nobody but their owner may change them.

#include <filesystem>

#include "base/error.hpp"

namespace quorvel::net {

// Makes the folder (and its parents, mode 0700 before the umask) and checks
// it: "<path> is not safe to use: it is a link, not a folder", "...: it
// belongs to another user (uid <n>)", "...: other users can write to it" (a
// folder that is not repaired). A folder that others may only read or enter
// is narrowed to 0700 ("restricting <path>").
Result<void> ensure_private_folder(const std::filesystem::path& path);

}  // namespace quorvel::net
