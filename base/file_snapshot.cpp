#include "base/file_snapshot.hpp"

#include <sys/stat.h>

#include <system_error>

namespace quorvel {

std::optional<FileSnapshot> file_modified_time(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSnapshot{st.st_ino, st.st_size, st.st_mtim};
}

std::optional<ProgramFile> this_program_file() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto snapshot = file_modified_time(self);
  if (!snapshot) return std::nullopt;
  return ProgramFile{self, *snapshot};
}

bool program_was_replaced(const ProgramFile& program) {
  auto now = file_modified_time(program.path);
  return now && !(*now == program.at_start);
}

}  // namespace quorvel
