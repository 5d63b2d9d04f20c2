#pragma once
// The control plane's state directory: the one given (--state-dir or
// QUORVEL_CONTROL_DIR), else <local data directory>/Quorvel/control
// (base/local_state_dir.hpp). It holds device.key, control.db with its
// journal files, and updates/.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::control {

// The directory to use, made with its missing parents. Folders made here get
// mode 0700 whatever the umask: they hold the control plane's secret key and
// registry. Failures read "creating {path}: {cause}".
Result<std::filesystem::path> prepare_state_dir(const std::optional<std::filesystem::path>& given);

}  // namespace quorvel::control
