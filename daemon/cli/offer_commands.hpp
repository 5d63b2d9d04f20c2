#pragma once
// The commands that change or show what this machine offers its network,
// `exit`, `subnet` and `usb`. They only touch files of the state directory;
// a running agent notices the change by itself. The commands that only show
// create nothing.

#include <filesystem>

#include "base/error.hpp"
#include "daemon/cli/command.hpp"

namespace quorvel::daemon {

Result<void> exit_command(const std::filesystem::path& state_dir, bool system, cmd::ExitAction action);
Result<void> print_subnet_offers(const std::filesystem::path& state_dir, bool system, const cmd::SubnetAction& action);
Result<void> usb_command(const std::filesystem::path& state_dir, bool system, const cmd::UsbAction& action,
                         const std::filesystem::path& sys_root = "/sys");

}  // namespace quorvel::daemon
