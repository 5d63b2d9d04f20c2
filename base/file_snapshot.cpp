#include "base/file_snapshot.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

std::optional<FileSnapshot> file_modified_time(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSnapshot{st.st_ino, st.st_size, st.st_mtim};
}

Result<std::filesystem::path> this_program_path() {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return fail(Error::from_errno(ec.value()));
  constexpr std::string_view deleted = " (deleted)";
  if (self.ends_with(deleted)) self.resize(self.size() - deleted.size());
  return std::filesystem::path(self);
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
