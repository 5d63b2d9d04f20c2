#pragma once
// The change request: a new folder, a move, a delete (a file, a link, or a
// whole tree), or the save of a small text file. Every change works through
// a folder handle and a name and never follows a link in the last
// component. A tree is deleted only after a scan that changes nothing
// found no other disk, no protected folder and no more than 128 levels; a
// move never crosses disks and never puts a folder into itself. Blocks.

#include <functional>

#include "daemon/files/file_service.hpp"

namespace quorvel::daemon::files {

inline constexpr std::size_t max_saved_bytes = 1024 * 1024;
inline constexpr int max_delete_depth = 128;

// `still_allowed` is asked while a tree is deleted: whether the peer still
// holds the write permission.
FileResult<void> change_files(const Protected& dirs, const proto::FileChange& change,
                              const std::function<bool()>& still_allowed);

}  // namespace quorvel::daemon::files
