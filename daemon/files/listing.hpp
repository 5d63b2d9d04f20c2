#pragma once
// The two requests that read the file tree without changing it: a folder's
// listing (folders first, at most 20000 entries) and one path's information.
// Both block; the dispatcher runs them on the blocking pool.

#include <string_view>

#include "daemon/files/file_service.hpp"

namespace quorvel::daemon::files {

inline constexpr std::size_t max_listing_entries = 20000;

FileResult<proto::DirListing> list_folder(const Protected& dirs, std::string_view path);
FileResult<proto::FileStat> stat_path(const Protected& dirs, std::string_view path);

}  // namespace quorvel::daemon::files
