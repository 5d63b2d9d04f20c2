#include "desktop/files/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/command.hpp"
#include "base/text.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

// The command runner gives a child a fixed environment; the file manager
// and the file chooser need to find the user's session, so these pass
// through as they are. PATH among them: the person's programs (zenity,
// xdg-open) may live outside the system's own folders.
constexpr std::array<std::string_view, 11> session_variables = {
    "HOME",           "DISPLAY",         "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",          "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION",
    "PATH",
};

}  // namespace

std::vector<std::pair<std::string, std::string>> session_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (auto name : session_variables) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) env.emplace_back(key, value);
  }
  return env;
}

std::string tilde_path(const fs::path& path, const std::optional<fs::path>& home) {
  if (!home || home->empty() || !path.is_absolute()) return utf8_lossy(path.native());
  // Component by component: /home/me2 is not inside /home/me.
  const auto rest = path.lexically_normal().lexically_relative(home->lexically_normal());
  if (rest.empty() || rest == "." || *rest.begin() == "..") return utf8_lossy(path.native());
  return "~/" + utf8_lossy(rest.native());
}

std::string tilde_path(const fs::path& path) {
  const char* home = std::getenv("HOME");
  return tilde_path(path, home && *home ? std::optional<fs::path>(home) : std::nullopt);
}

Result<void> open_folder(const std::filesystem::path& path, std::string_view opener) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(path.string() + " is no longer there");
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
  Command command{std::string(opener), {folder.string()}, session_environment()};
  auto ran = run_command_unchecked(command);
  if (!ran) return fail(std::move(ran).error().context("Could not open the folder"));
  if (ran->status != 0) {
    return fail("Could not open the folder. " + std::string(trim(utf8_lossy(ran->err))));
  }
  return {};
}

}  // namespace quorvel::desktop
