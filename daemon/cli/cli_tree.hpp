#pragma once
// The command line of quorveld. The parser answers help, version and usage
// errors itself (base/command_tree.hpp); the caller then only learns the
// exit status. QUORVEL_AGENT_DIR stands in for an absent --state-dir; the
// global options --state-dir and --system may stand before or after the
// subcommand.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/cli/command.hpp"

namespace quorvel::daemon {

struct ParseOutcome {
  std::optional<Cli> cli;  // none: the parser has answered; end with exit_code
  int exit_code = 0;
};

// `args` with the program's path first, as main received them.
ParseOutcome parse_daemon_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvel::daemon
