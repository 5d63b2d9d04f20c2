#include "base/file_snapshot.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    stamp.modified =
        FileTime{static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return stamp;
}

bool file_stamp_changed(const std::filesystem::path& path, const std::optional<FileStamp>& stamp) {
  const auto now = file_stamp(path);
  return now && now != stamp;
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
  auto stamp = file_stamp(self);
  if (!stamp) return std::nullopt;
  return ProgramFile{self, *stamp};
}

}  // namespace quorvel
