#pragma once
// The command line of `quorvel`: where its state lives, what to show first,
// whether to start in the tray only, two one-shot actions and the hidden
// options of the agent-change run. The parser prints help, the version and
// usage errors itself; the caller then only learns the exit status.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/state/page.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

struct CommandLine {
  // --state-dir, else QUORVEL_DESKTOP_DIR.
  std::optional<std::filesystem::path> state_dir;
  std::vector<std::string> open;  // --open, in the order given
  std::optional<Page> page;
  bool hidden = false;
  bool quit = false;
  bool print_id = false;
  // Hidden: the agent-change run.
  std::optional<std::string> agent_change;
  // "-" reads the ticket from standard input, so that it never shows on a
  // command line that other users can read.
  std::optional<std::string> agent_ticket;
  std::optional<proto::Subnet> agent_subnet;
  std::optional<std::string> agent_reply;
};

struct CommandLineOutcome {
  std::optional<CommandLine> values;  // none: the parser answered; end with exit_code
  int exit_code = 0;                  // 0 after --help or --version, 2 after a usage error
};

// `args` without the program's path; `program` is the name shown in usage.
CommandLineOutcome parse_command_line(const std::string& program, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err);

}  // namespace quorvel::desktop
