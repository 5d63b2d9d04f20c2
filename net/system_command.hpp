#pragma once
// The system programs that quorvel-net runs, through the one runner of
// base/command.hpp (arguments as a list, never a shell line; PATH
// /usr/sbin:/usr/bin:/sbin:/bin and LC_ALL=C; standard input empty). Their
// failures read as the program, its arguments and its complaint:
//
//   run_system_command (ip, nft, resolvectl, the certificate-store tools):
//     "ip link show nothere: Cannot find device \"nothere\""
//     the trimmed error output, or the trimmed standard output when the
//     error output is empty
//   run_setup_command (systemctl, useradd, userdel, id):
//     "systemctl enable quorvel-net: <trimmed error output>"
//   a program that cannot be started: "running <program>", caused by why.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace quorvel::net {

// Standard output as it came (decoded as UTF-8, invalid bytes as U+FFFD).
Result<std::string> run_system_command(const std::string& program, const std::vector<std::string>& args);
// Standard output with white space trimmed at both ends.
Result<std::string> run_setup_command(const std::string& program, const std::vector<std::string>& args);

// The command that installs an update package, built but not run.
Command apt_install(const std::filesystem::path& package);

}  // namespace quorvel::net
