#pragma once
// Two checks of the folders a file request works in:
//
//   open_dir_real_path  a folder opened path-only, and where it really is
//                       (read back from /proc/self/fd); every link on the
//                       way is followed
//   dir_contains_path   whether a folder holds one of the product's state
//                       folders, or would hold one standing at another
//                       place: a folder about to be moved is judged at its
//                       old place and at its new one
//
// Both block.

#include <filesystem>

#include "daemon/files/file_service.hpp"

namespace quorvel::daemon::files {

struct RealFolder {
  Fd dir;
  fs::path real;
};

// The open handle and its real path, or the errno of the failure.
expected<RealFolder, int> open_dir_real_path(const fs::path& path);

// Never fails: whatever cannot be looked at counts as nothing there.
bool dir_contains_path(const fs::path& folder, const fs::path& place);

}  // namespace quorvel::daemon::files
