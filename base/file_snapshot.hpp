#pragma once
// What a file looks like from outside: its inode, size and modification
// time. A program compares its own file's snapshot with the one it took at
// start to learn whether an update replaced it (a package manager writes a
// new file and renames it into place, so the inode changes too).

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace quorvel {

struct FileSnapshot {
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};
  bool operator==(const FileSnapshot& o) const {
    return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

// None when the file cannot be examined.
std::optional<FileSnapshot> file_modified_time(const std::filesystem::path& path);

// This program's path as /proc/self/exe names it. Once the file was
// replaced (an update renames a new one into place) the kernel names the
// running one "{path} (deleted)"; the path without that suffix is where the
// new program is. The system's error when /proc cannot tell.
Result<std::filesystem::path> this_program_path();

// A program's file and its snapshot taken at start.
struct ProgramFile {
  std::filesystem::path path;
  FileSnapshot at_start;
};
// This program's file (/proc/self/exe, resolved) and its snapshot now; none
// when either cannot be had.
std::optional<ProgramFile> this_program_file();
// True when the file's snapshot now differs from the one at start; false
// when the file cannot be examined.
bool program_was_replaced(const ProgramFile& program);

}  // namespace quorvel
