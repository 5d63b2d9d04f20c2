#include "control/cli/state_dir.hpp"

#include <cstdlib>

#include "base/private_file.hpp"

namespace quorvel::control {

Result<std::filesystem::path> default_state_dir(std::string_view name) {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail("no local data directory on this platform");
  }
  return data / "Quorvel" / std::string(name);
}

Result<std::filesystem::path> prepare_state_dir(const std::optional<std::filesystem::path>& given) {
  std::filesystem::path dir;
  if (given) {
    dir = *given;
  } else {
    dir = QV_TRY(default_state_dir("control"));
  }
  if (auto made = make_private_dir(dir); !made) return fail(std::move(made).error().context("creating " + dir.string()));
  return dir;
}

}  // namespace quorvel::control
