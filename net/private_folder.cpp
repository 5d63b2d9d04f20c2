/*
 * Creates a folder path piece by piece, then accepts its last folder only as a real directory of
 * the effective user that others cannot write to.
 */
#include "net/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

namespace quorvel::net {

namespace fs = std::filesystem;

namespace {

Result<void> make_folders(const fs::path& path) {
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    // A piece that exists already is no failure, so a later call on the same path gets through to
    // the checks.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  }
  return {};
}

}  // namespace

Result<void> ensure_private_folder(const fs::path& path) {
  const std::string shown = path.string();
  if (auto made = make_folders(path); !made) return fail(std::move(made).error().context("creating " + shown));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, "checking " + shown));
  if (!S_ISDIR(st.st_mode)) return fail(shown + " is not safe to use: it is a link, not a folder");
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is not safe to use: it belongs to another user (uid {})", shown, st.st_uid));
  }
  if ((st.st_mode & 0022) != 0) return fail(shown + " is not safe to use: other users can write to it");
  // Mode 0755 gets here and becomes 0700; 0775 was refused above, since narrowing cannot undo what
  // others may have written already.
  if ((st.st_mode & 0055) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return fail(Error::from_errno(errno, "restricting " + shown));
  }
  return {};
}

}  // namespace quorvel::net
