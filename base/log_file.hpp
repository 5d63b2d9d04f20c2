#pragma once
// Log files of the programs: a writer that keeps one older file beside the
// current one, and the reader of a file's last lines for problem reports and
// crash records.
//
//   logs/agent.log       appended to until a write would take it past the limit,
//   logs/agent.old.log   then renamed to this (the previous older file removed)

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace quorvel {

inline constexpr std::uint64_t log_file_limit_bytes = 4 * 1024 * 1024;

class RotatingLog {
 public:
  // Creates the folder and its parents and opens `file` for appending
  // (created when missing, 0666 before the umask). A file or folder that is
  // a link, a file that is not plain, has another name (a hard link) or
  // belongs to another user is refused ("{path} is not safe to use: ..."),
  // here and whenever the file is opened anew.
  static Result<std::shared_ptr<RotatingLog>> open(std::filesystem::path file, std::filesystem::path old_file,
                                                   std::uint64_t limit_bytes = log_file_limit_bytes);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Appends one record. When the bytes written plus the record would pass
  // the limit, the file's real size decides (another writer may have moved
  // it); a non-empty file that would pass it becomes the older file first.
  Result<void> write(std::string_view record);

  const std::filesystem::path& path() const { return file_; }

 private:
  RotatingLog(std::filesystem::path file, std::filesystem::path old_file, std::uint64_t limit_bytes);
  Result<void> reopen();

  std::mutex mutex_;
  std::filesystem::path file_;
  std::filesystem::path old_file_;
  std::uint64_t limit_bytes_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// Sets up logging as init_logging does, with the log file written through
// `file` in place of options.file.
Result<void> init_logging(std::string_view default_filter, LogOptions options, std::shared_ptr<RotatingLog> file);

// The last `max_lines` lines of a file, taken from at most its last
// `max_bytes` bytes (a line cut by that start is dropped), joined with line
// feeds and without the final one.
Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t max_lines, std::size_t max_bytes);
// The same for a file that others might have put in a log's place: it is
// never reached through a symbolic link and must be a regular file of `owner`.
Result<std::string> read_owned_log_tail(const std::filesystem::path& path, uid_t owner, std::size_t max_lines,
                                        std::size_t max_bytes);

}  // namespace quorvel
