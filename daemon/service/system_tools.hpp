#pragma once
// The systemd tools of the daemon's own commands (systemctl, loginctl),
// run through the one command runner with their words as a list. They are
// found through the caller's search path, and reach the caller's systemd
// through its session variables (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS),
// which the runner passes on; nothing else of the environment goes along.
//
// Errors: "running {program}: {why}" when it cannot be started, and
// "{program} {args joined by spaces}: {its trimmed error output}" when it
// ends with another status than success. Success gives its standard output
// (bytes that are not UTF-8 replaced, not trimmed).

#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvel::daemon {

Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args);

// systemctl, with "--user" first unless `system`.
Result<std::string> run_systemctl(bool system, const std::vector<std::string>& args);

}  // namespace quorvel::daemon
