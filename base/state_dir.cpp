#include "base/state_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/private_file.hpp"

namespace quorvel {

Result<void> secure_state_dir(const std::filesystem::path& dir) {
  const std::string path = dir.string();
  if (auto made = make_private_dir(dir); !made) return fail(std::move(made).error().context("creating " + path));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno, "checking " + path));
  if (!S_ISDIR(st.st_mode)) return fail(path + " is not safe to use: it is a link, not a folder");
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} is not safe to use: it belongs to another user (uid {})", path, st.st_uid));
  if ((st.st_mode & 022) != 0) return fail(path + " is not safe to use: other users can write to it");
  if ((st.st_mode & 055) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(Error::from_errno(errno, "restricting " + path));
  return {};
}

}  // namespace quorvel
