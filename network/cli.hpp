#pragma once
// The command line of quorvel-network. The parser prints help, version and
// usage errors itself; the caller only learns the exit status then.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::network {

struct Cli {
  std::filesystem::path state_dir;
  // User numbers (as given) that may use the pipe besides 0; read when it is bound.
  std::vector<std::string> allow;
  bool log_file = false;
  std::optional<std::filesystem::path> net_pipe;
  std::optional<std::filesystem::path> pipe;
  // For another platform's service manager; no effect here.
  bool service = false;
};

struct CliOutcome {
  std::optional<Cli> cli;  // none: the parser has answered; end with exit_code
  int exit_code = 0;       // 0 after --help or --version, 2 after a usage error
};

// `args` without the program name.
CliOutcome parse_network_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorvel::network
