#pragma once
// What a file looks like from outside: its inode, size and modification time. A
// program compares its own file's stamp with the one it took at start to
// learn whether an update replaced it; an install compares the stamp of the
// file it watches to learn whether an update was installed meanwhile.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace quorvel {

struct FileTime {
  std::uint64_t secs = 0;  // since 1970
  std::uint32_t nanos = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileStamp {
  // A file renamed into place is another inode even when its size and time
  // match the one it replaced.
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // None when the system gives no modification time from 1970 on.
  std::optional<FileTime> modified;
  bool operator==(const FileStamp&) const = default;
};

// None when the path's metadata cannot be read at all.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// True when the file's stamp now differs from `stamp` (none: the file was
// missing then). A file that cannot be examined now counts as unchanged.
bool file_stamp_changed(const std::filesystem::path& path, const std::optional<FileStamp>& stamp);

// This program's path as /proc/self/exe names it. Once the file was
// replaced (an update renames a new one into place) the kernel names the
// running one "{path} (deleted)"; the path without that suffix is where the
// new program is. The system's error when /proc cannot tell.
Result<std::filesystem::path> this_program_path();

// A program's file and its stamp taken at start.
struct ProgramFile {
  std::filesystem::path path;
  FileStamp at_start;
};
// This program's file (/proc/self/exe, resolved) and its stamp now; none
// when either cannot be had.
std::optional<ProgramFile> this_program_file();

}  // namespace quorvel
