/*
 * Turns the command line into a Cli, or into an exit status when the parser has already printed
 * help, the version or a usage error. Options are bound to local variables first, and Cli's path
 * fields are filled only once parsing has succeeded.
 */
#include "network/cli.hpp"

#include <CLI/CLI.hpp>

#include <fmt/core.h>

#include "base/usage_error.hpp"
#include "base/version.hpp"

namespace quorvel::network {

CliOutcome parse_network_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("Quorvel network service", "quorvel-network");
  app.set_version_flag("--version", fmt::format("quorvel-network {}", version_text));

  Cli cli;
  std::string state_dir, net_pipe, pipe;
  app.add_option("--state-dir", state_dir, "Folder with the key and the membership")
      ->type_name("STATE_DIR")
      ->required();
  app.add_option("--allow", cli.allow,
                 "Who may control it besides administrators: a user number")
      ->type_name("ALLOW")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_flag("--log-file", cli.log_file, "Write the log to a file in the folder");
  auto* o_net = app.add_option("--net-pipe", net_pipe, "Another pipe of quorvel-net, for tests")
                    ->type_name("NET_PIPE")
                    ->group("");
  auto* o_pipe = app.add_option("--pipe", pipe, "Another pipe for the app and `qv`, for tests")
                     ->type_name("PIPE")
                     ->group("");
  // Still taken from command lines that pass it; it changes nothing here.
  app.add_flag("--service", cli.service)->group("");

  // CLI11 takes its arguments from the back of the vector, so `--state-dir d` has to go in as
  // {"d", "--state-dir"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::Success& e) {
    // Success is itself a ParseError, so it has to be caught first; otherwise --help would be
    // reported as a usage error.
    return {std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, cli::report_usage_error(err, cli::chosen_command(app), cli::parse_error_text(e, app))};
  }
  cli.state_dir = state_dir;
  // Set only when the option was given, so that the caller can tell "not given" from a path.
  if (o_net->count()) cli.net_pipe = net_pipe;
  if (o_pipe->count()) cli.pipe = pipe;
  return {std::move(cli), 0};
}

}  // namespace quorvel::network
