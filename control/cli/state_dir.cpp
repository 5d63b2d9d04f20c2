#include "control/cli/state_dir.hpp"

#include "base/local_state_dir.hpp"
#include "base/private_file.hpp"

namespace quorvel::control {

Result<std::filesystem::path> prepare_state_dir(const std::optional<std::filesystem::path>& given) {
  std::filesystem::path dir;
  if (given) {
    dir = *given;
  } else {
    dir = QV_TRY(local_state_dir("control"));
  }
  if (auto made = make_private_dir(dir); !made) return fail(std::move(made).error().context("creating " + dir.string()));
  return dir;
}

}  // namespace quorvel::control
