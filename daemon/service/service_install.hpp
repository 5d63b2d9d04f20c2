#pragma once
// `quorveld service install|uninstall|status`: the daemon under systemd,
// per user (every systemctl call with --user) or machine-wide with --system.
// Install writes the unit (service_unit.hpp), reloads systemd, enables and
// restarts the unit; per user it asks loginctl to keep the user's services
// running after log-out. Each action gives one text to print.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quorvel::daemon {

struct InstallOptions {
  std::filesystem::path state_dir;
  std::uint64_t detach_grace = 0;
  bool system = false;
};

// Prints its warnings and notes on standard error; the state directory must
// have been prepared by the caller.
Result<std::string> install_service(const InstallOptions& options);
Result<std::string> uninstall_service(bool system);
Result<std::string> report_service_status(bool system);

// Sets up the network adapter through quorvel-net beside this program, when
// it is there; a failure is a note on standard error, never an error.
void network_adapter_note();

}  // namespace quorvel::daemon
