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

// The directory to use, made with its missing parents and checked as every
// program's state folder is (base/state_dir.hpp): it holds the control
// plane's secret key and registry, so a link, a folder of another user or one
// that others may write to is refused, and one they may read is narrowed to
// 0700. Failures read "creating {path}: {cause}" and the like.
Result<std::filesystem::path> prepare_state_dir(const std::optional<std::filesystem::path>& given);

}  // namespace quorvel::control
