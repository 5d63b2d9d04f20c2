#pragma once
// The change request: a new folder, a move, a delete (a file, a link, or a
// whole tree), or the save of a small text file. Every change works through
// a folder handle and a name and never follows a link in the last
// component. A tree is deleted only after a scan that changes nothing
// found no other disk, no protected folder and no more than 128 levels; a
// move never crosses disks and never puts a folder into itself. Blocks.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/files/file_service.hpp"

namespace quorvel::daemon::files {

inline constexpr std::size_t max_saved_bytes = 1024 * 1024;
inline constexpr int max_delete_depth = 128;

// `still_allowed` is asked while a tree is deleted: whether the peer still
// holds the write permission.
FileResult<void> change_files(const Protected& dirs, const proto::FileChange& change,
                              const std::function<bool()>& still_allowed);

// Claims the paths a change writes as an upload claims its destination (a
// move: both ends, once when they are one; a save over a file through links:
// the file it writes), so that a change and an upload of one path never race
// and the loser is lost without a word. A path
// claimed already: Busy "{} is already being uploaded". A path that does not
// resolve is left to the change to refuse. The claims hold until the guards go.
FileResult<std::vector<UploadGuard>> claim_write_paths(const std::shared_ptr<Files>& files,
                                                       const proto::FileChange& change);

// A change as a peer asks for it: one of the transfer places taken for the
// peer without waiting (Busy "agent is already running 16 transfers"), its
// paths claimed, then the change; the place and the claims go back when it
// ends. The changed path as text (a move's destination).
FileResult<std::string> serve_file_change(const std::shared_ptr<Files>& files, const proto::EndpointId& peer,
                                          const proto::FileChange& change, const std::function<bool()>& still_allowed);

}  // namespace quorvel::daemon::files
