#include "daemon/run/log_requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::daemon {

std::vector<LogFilePlace> agent_log_files(const std::optional<std::filesystem::path>& state_dir, bool other_logs) {
  if (!state_dir) return {};
  auto places = collect_log_files(*state_dir);
  if (!other_logs) {
    const auto own = *state_dir / "logs";
    std::erase_if(places, [&](const LogFilePlace& p) { return p.path.parent_path() != own; });
  }
  return places;
}

std::vector<proto::LogFile> read_agent_logs(const std::vector<LogFilePlace>& places, std::size_t line_count) {
  std::vector<proto::LogFile> files;
  for (auto& tail : read_log_files(places, line_count == 0 ? max_log_lines : line_count)) {
    proto::LogFile file;
    file.name = tail.label;
    file.path = tail.path.string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(tail.path, ec);
    file.size = ec ? tail.text.size() : size;
    if (tail.modified_ms) file.modified = *tail.modified_ms / 1000;
    file.text = std::move(tail.text);
    files.push_back(std::move(file));
  }
  return files;
}

proto::agent_answer::LogsCleared empty_agent_logs(const std::vector<LogFilePlace>& places) {
  proto::agent_answer::LogsCleared result;
  for (const auto& place : places) {
    struct stat st{};
    if (::lstat(place.path.c_str(), &st) != 0) continue;
    const int fd = ::open(place.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened{};
    const bool ours = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid();
    if (ours && ::ftruncate(fd, 0) == 0)
      result.cleared.push_back(place.label);
    else
      result.failed.push_back(place.label);
    if (fd >= 0) ::close(fd);
  }
  return result;
}

}  // namespace quorvel::daemon
