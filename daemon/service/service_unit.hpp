#pragma once
// The systemd unit of the daemon, quorveld.service: machine-wide in
// /etc/systemd/system as root with --system, or per user in
// <config>/systemd/user. It runs `run` with the same state directory and
// restarts it 3 seconds after it ends:
//
//   [Unit]
//   Description=Quorvel agent
//   Wants=network-online.target
//   After=network-online.target
//
//   [Service]
//   ExecStart="/usr/bin/quorveld" "--system" "--state-dir" "/var/lib/quorveld" "run" "--detach-grace" "300"
//   Restart=always
//   RestartSec=3
//
//   [Install]
//   WantedBy=multi-user.target            (default.target per user)
//
// Every word of ExecStart is quoted as systemd reads it: "\" and '"' escaped
// with a backslash, "%" (a specifier) and "$" (a variable) doubled. A word
// with a control character cannot stand in a unit file and is refused.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view unit_name = "quorveld";

struct UnitOptions {
  std::filesystem::path program;
  std::filesystem::path state_dir;
  std::uint64_t detach_grace = 0;
  bool system = false;
};

// The machine-wide path, or the per-user one (XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config); "no config directory" without either.
Result<std::filesystem::path> unit_file_path(bool system);

std::vector<std::string> exec_start_words(const UnitOptions& options);
std::string quote_exec_word(std::string_view word);
Result<std::string> unit_file_text(const UnitOptions& options);

}  // namespace quorvel::daemon
