#pragma once
// The command line of quorvel-control. The parser answers help, version and
// usage errors itself; the caller then only learns the exit status: 0 after
// help or the version (on standard output), 2 after a usage error, and after
// a group or the program given no arguments at all (its help on standard
// error). Environment variables of the tree are read while it is built:
// QUORVEL_CONTROL_DIR, QUORVEL_SERVICE, QUORVEL_RELEASE_KEY,
// QUORVEL_SMTP_PASSWORD and QUORVEL_SSO_CLIENT_SECRET.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control/cli/command.hpp"

namespace quorvel::control {

inline constexpr int exit_usage = 2;

struct ParseOutcome {
  std::optional<Cli> cli;  // none: the parser has answered; end with exit_code
  int exit_code = 0;
};

// `args` with the program's path first, as main received them.
ParseOutcome parse_control_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvel::control
