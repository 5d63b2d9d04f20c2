#pragma once
// The control plane's state directory: the one given (--state-dir or
// QUORVEL_CONTROL_DIR), else <local data directory>/Quorvel/control. It
// holds device.key, control.db with its journal files, and updates/.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::control {

// <local data directory>/Quorvel/<name>: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share; "no local data directory on this
// platform" when neither is known.
Result<std::filesystem::path> default_state_dir(std::string_view name);

// The directory to use, made with its missing parents. Folders made here get
// mode 0700 whatever the umask: they hold the control plane's secret key and
// registry. Failures read "creating {path}: {cause}".
Result<std::filesystem::path> prepare_state_dir(const std::optional<std::filesystem::path>& given);

}  // namespace quorvel::control
