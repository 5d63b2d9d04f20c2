#include "base/local_state_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvel {

Result<std::filesystem::path> local_state_dir(std::string_view name) {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    data = std::filesystem::path(pw->pw_dir) / ".local" / "share";
  } else {
    return fail("no local data directory on this platform");
  }
  return data / "Quorvel" / std::string(name);
}

}  // namespace quorvel
