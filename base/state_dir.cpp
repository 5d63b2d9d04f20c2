#include "base/state_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "base/private_file.hpp"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int most_links = 40;

std::string not_a_folder(const std::string& path) { return path + " is not safe to use: it is a link, not a folder"; }
std::string of_another_user(const std::string& path, uid_t uid) {
  return fmt::format("{} is not safe to use: it belongs to another user (uid {})", path, uid);
}
std::string others_may_write(const std::string& path) { return path + " is not safe to use: other users can write to it"; }

// A folder on the way to the state folder: whoever may rename or replace
// its entries may put a folder of their own in the state folder's place.
// The system's, or this user's; others may write to it only where the sticky
// bit keeps them from renaming and removing what is not theirs (as /tmp).
Result<void> judge_above(const fs::path& folder) {
  const std::string path = folder.string();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error::from_errno(errno, "checking " + path));
  if (!S_ISDIR(st.st_mode)) return fail(not_a_folder(path));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail(of_another_user(path, st.st_uid));
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return fail(others_may_write(path));
  return {};
}

// The folder that `dir` names, found as the kernel finds it: each part from
// the root, links followed, and every folder passed on the way judged
// (judge_above), the folders that hold a link as well as those it leads
// through. A link is named by a folder like any other: moved to another
// disk behind one, the state folder is judged where it is.
Result<fs::path> walk_to(const fs::path& dir, const std::string& shown) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return fail(Error(ec.message()).context("checking " + shown));
  std::deque<std::string> rest;
  for (const auto& part : absolute.relative_path()) rest.push_back(part.string());
  fs::path at = absolute.root_path();
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    QV_TRY(judge_above(at));
    const fs::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return fail(Error::from_errno(errno, "checking " + shown));
    if (S_ISLNK(st.st_mode)) {
      if (++links > most_links) return fail(Error::from_errno(ELOOP, "checking " + shown));
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n < 0) return fail(Error::from_errno(errno, "checking " + shown));
      if (static_cast<std::size_t>(n) == sizeof target) return fail(Error::from_errno(ENAMETOOLONG, "checking " + shown));
      const fs::path to(std::string(target, static_cast<std::size_t>(n)));
      std::deque<std::string> ahead;
      for (const auto& p : to.relative_path()) ahead.push_back(p.string());
      rest.insert(rest.begin(), ahead.begin(), ahead.end());
      if (to.is_absolute()) at = to.root_path();
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(not_a_folder(rest.empty() ? shown : next.string()));
    at = next;
  }
  return at;
}

}  // namespace

Result<void> secure_state_dir(const fs::path& dir) {
  const std::string path = dir.string();
  if (auto made = make_private_dir(dir); !made) return fail(std::move(made).error().context("creating " + path));
  const fs::path real = QV_TRY(walk_to(dir, path));
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return fail(Error::from_errno(errno, "checking " + path));
  if (!S_ISDIR(st.st_mode)) return fail(not_a_folder(path));
  if (st.st_uid != ::geteuid()) return fail(of_another_user(path, st.st_uid));
  if ((st.st_mode & 022) != 0) return fail(others_may_write(path));
  if ((st.st_mode & 055) != 0 && ::chmod(real.c_str(), 0700) != 0)
    return fail(Error::from_errno(errno, "restricting " + path));
  return {};
}

}  // namespace quorvel
