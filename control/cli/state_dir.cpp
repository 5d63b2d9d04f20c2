/*
 * Chooses the given folder or the local default and puts either through the same check, so a path
 * is returned only once that check has succeeded.
 */
#include "control/cli/state_dir.hpp"

#include "base/local_state_dir.hpp"
#include "base/state_dir.hpp"

namespace quorvel::control {

Result<std::filesystem::path> prepare_state_dir(const std::optional<std::filesystem::path>& given) {
  std::filesystem::path dir;
  if (given) {
    dir = *given;
  } else {
    dir = QV_TRY(local_state_dir("control"));
  }
  QV_TRY(secure_state_dir(dir));
  return dir;
}

}  // namespace quorvel::control
