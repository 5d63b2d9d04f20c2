#pragma once
// The commands that change or show what this machine offers its network,
// `exit`, `subnet`, `usb` and what it serves over HTTPS (`https serve`,
// `stop`, `admins`). They only touch files of the state directory;
// a running agent notices the change by itself. The commands that only show
// create nothing.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "daemon/cli/command.hpp"

namespace quorvel::daemon {

Result<void> exit_command(const std::filesystem::path& state_dir, bool system, cmd::ExitAction action);
Result<void> print_subnet_offers(const std::filesystem::path& state_dir, bool system, const cmd::SubnetAction& action);
Result<void> usb_command(const std::filesystem::path& state_dir, bool system, const cmd::UsbAction& action,
                         const std::filesystem::path& sys_root = "/sys");
// The `https` subcommands that choose what this machine serves; the others
// fail with `unserved`.
Result<void> https_serve_command(const std::filesystem::path& state_dir, bool system, const cmd::HttpsAction& action,
                                 std::string_view unserved);
// `quorveld https` alone: the machine's names, its certificate and what it serves.
Result<void> print_https_status(const std::filesystem::path& state_dir, bool system);

}  // namespace quorvel::daemon
