#pragma once
// The command trees of the programs (quorvel-control, quorveld) on the
// command-line parser, answering help, version and usage errors the same way
// everywhere:
//
//   help, --help, -h, help SUBCOMMAND...   the help on standard output, status 0
//   --version, -V                          "<program> <version>" on standard output, status 0
//   the program or a group given nothing   its help on standard error, status 2
//   anything the parser refuses            one line of what was wrong and where the help is, on
//                                          standard error (base/usage_error.hpp), status 2
//
// A program builds its tree with the parser's own calls and these helpers,
// then parse_command_tree tells it which command was chosen. A command whose
// help has a longer form shows it for --help and `help`, the short one for -h.

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/usage_error.hpp"

namespace quorvel::cli {

// Text arguments must be UTF-8; paths take any bytes.
extern const CLI::Validator valid_text;
// Unsigned decimal numbers up to `max` (the parser itself would take "-1"
// and wrap it around).
CLI::Validator decimal_unsigned(std::uint64_t max);

// The parser's `help` subcommand of a group.
struct HelpCommand {
  CLI::App* app = nullptr;
  std::vector<std::string> names;
};

struct CommandTree {
  std::unique_ptr<CLI::App> root;
  // The commands that show their help when given nothing (the root first).
  std::vector<CLI::App*> groups;
  std::vector<std::unique_ptr<HelpCommand>> helps;
  // The longer help of a command: its about text with a full stop, an empty
  // line and this.
  std::map<const CLI::App*, std::string> more;
  // Global options, which may stand anywhere and are no command words.
  std::vector<std::string> value_options;
  std::vector<std::string> flag_options;
};

// A group that requires one of its subcommands and shows its help without one.
CLI::App* add_group(CommandTree& tree, CLI::App& parent, const std::string& name, const std::string& about);
void add_help_subcommand(CommandTree& tree, CLI::App* group);

struct ParsedCommand {
  // The command to run; null when the parser has answered (end with exit_code).
  CLI::App* command = nullptr;
  int exit_code = 0;
};

// `args` with the program's path first, as main received them. `check` runs
// after the parser and may throw the parser's errors for rules it cannot
// state itself.
ParsedCommand parse_command_tree(CommandTree& tree, const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err, const std::function<void()>& check = {});

}  // namespace quorvel::cli
