/*
 * Tells whether an SSH folder has the include line and the file it names. The config is read
 * whole, then scanned line by line up to the first match, and only after a match is the included
 * file looked up.
 */
#include "mesh/rules/ssh_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace quorvel::mesh::rules {

namespace {

constexpr std::string_view include_line = "Include quorvel/config";

// Blanks as the SSH configuration reader sees them; not the vertical tab.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_blanks(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

// The whole file, none when it does not exist.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error::from_errno(errno, "reading " + path.string()));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; it is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, "reading " + path.string()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<bool> ssh_access_is_on(const std::filesystem::path& ssh_dir) {
  auto config = QV_TRY(read_if_present(ssh_dir / "config"));
  if (!config) return false;
  std::string_view rest = *config;
  bool included = false;
  while (!rest.empty() && !included) {
    const std::size_t end = rest.find('\n');
    included = trim_blanks(rest.substr(0, end)) == include_line;
    // The last line may have no newline: end is then npos, the substr above took all that was
    // left, and the empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!included) return false;
  struct stat st {};
  // Every failure of stat gives false here, while a config that exists but cannot be read is an
  // error.
  return ::stat((ssh_dir / "quorvel" / "config").c_str(), &st) == 0;
}

}  // namespace quorvel::mesh::rules
