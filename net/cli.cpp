/*
 * Builds the option parser of quorvel-net, runs it over the arguments and turns the outcome into
 * one NetCommand or an exit code. Options write straight into local variables and command structs
 * while parsing, and the chain of parsed() checks afterwards picks the struct of the chosen
 * command. Help, version and usage errors leave through the catch clauses without a NetCli, so a
 * caller has to look at `cli` before using it.
 */
#include "net/cli.hpp"

#include <CLI/CLI.hpp>

#include <fmt/core.h>

#include "base/usage_error.hpp"
#include "base/version.hpp"
#include "net/install.hpp"

namespace quorvel::net {

// The option objects keep references to the locals declared here, so those must stay alive until
// app.parse has returned.
NetCliOutcome parse_net_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("Network adapter of Quorvel", "quorvel-net");
  app.set_version_flag("-V,--version", fmt::format("quorvel-net {}", release_text));
  // Exactly one command: a missing one raises RequiredError, which the catch clause below turns
  // into the help.
  app.require_subcommand(1);
  // Subcommands made from here on take --state-dir too, before or after their name.
  app.fallthrough();
  std::string state_dir;
  // An empty group keeps the option out of the help while it still parses.
  auto* o_state = app.add_option("--state-dir", state_dir, "Folder with the list of changes to the system")
                      ->type_name("STATE_DIR")
                      ->group("");

  NetCli cli;
  std::string owner;
  cmd::Update update;
  cmd::Uninstall uninstall;
  cmd::HelperRun helper_run;
  cmd::Run run;
  std::string pipe;

  auto* c_install = app.add_subcommand(
      "install",
      "Set up this computer's network service, or update it after the programs changed. Needs administrator rights");
  // The validator runs during the parse, and an empty string from it means the value is accepted.
  // A bad user number therefore ends as a usage error before any command is chosen.
  auto* o_owner = c_install
                      ->add_option("--owner", owner,
                                   "The person who may turn it on and off: a user number")
                      ->type_name("OWNER")
                      ->check(CLI::Validator(
                          [](std::string& text) -> std::string {
                            auto checked = check_user_number(text);
                            return checked ? std::string() : checked.error().text();
                          },
                          ""));
  auto* c_update = app.add_subcommand(
      "update", "Install again with the programs that are here now, if it is installed. For installers");
  c_update->add_flag("--or-install", update.or_install, "Also when it is not installed yet. For the agent");
  auto* c_uninstall = app.add_subcommand("uninstall", "Stop and remove the network service");
  c_uninstall->add_flag("--purge", uninstall.purge,
                        "Also delete the network service's membership, state folder, and dedicated system account");
  auto* c_status = app.add_subcommand("status", "Say whether the network service runs");
  auto* c_restore = app.add_subcommand("restore", "Undo every change to the system's settings");
  auto* g_helper = app.add_subcommand(
      "helper", "The service that installs updates of Quorvel and sets up the network service when the app asks");
  // `helper` alone is a parsed command without a child, so it needs its own requirement to raise
  // RequiredError.
  g_helper->require_subcommand(1);
  auto* c_helper_install =
      g_helper->add_subcommand("install", "Set it up, if it is not there yet. Needs administrator rights");
  auto* c_helper_uninstall = g_helper->add_subcommand("uninstall", "Stop and remove it");
  auto* c_helper_run =
      g_helper->add_subcommand("run", "Serve the apps and agents of this computer (the system starts this)");
  c_helper_run->add_flag("--service", helper_run.service, "Write the log to helper.log in /var/lib/quorvel-helper");
  auto* c_run = app.add_subcommand("run", "Serve the agent and the network service");
  // One value for each --allow, and repeated ones add up: `--allow 1000 --allow 1001` gives both.
  // Without the last setting, a list option would also swallow the words after its value.
  c_run
      ->add_option("--allow", run.allow,
                   "Who may call besides the administrator: a user number")
      ->type_name("ALLOW")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  // User number 0 is a valid value, so whether the option was given is read from its count, not
  // from this variable.
  std::uint32_t service_user = 0;
  auto* o_service_user =
      c_run
          ->add_option("--service-user", service_user,
                       "The user of the network service, who gets a folder for its pipe")
          ->type_name("SERVICE_USER");
  c_run->add_flag("--log-file", run.log_file, "Write the log to a file in the folder with the list of changes");
  auto* o_pipe = c_run->add_option("--pipe", pipe, "Another pipe, for tests")->type_name("PIPE");
  // Still taken from command lines that pass it; it changes nothing here.
  c_run->add_flag("--service", run.service)->group("");

  try {
    // CLI11 takes a vector of arguments in reverse order and works from its back: `run --pipe /p`
    // goes in as /p, --pipe, run.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForHelp& e) {
    // Help, version and RequiredError derive from ParseError, so their clauses must stand before
    // the general one.
    return {std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::CallForVersion& e) {
    return {std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::RequiredError& e) {
    // No command at all, or none under `helper`: the help of that level.
    const bool helper_alone = g_helper->parsed() && g_helper->get_subcommands().empty();
    // Leftover words mean something was typed but not understood: `quorvel-net instal` goes on to
    // the usage error below, not to the help. With `helper` alone the list of chosen commands is
    // not empty, hence the separate flag.
    if (app.remaining(true).empty() && (helper_alone || app.get_subcommands().empty())) {
      err << (helper_alone ? g_helper->help() : app.help());
      return {std::nullopt, cli::exit_usage};
    }
    return {std::nullopt, cli::report_usage_error(err, cli::chosen_command(app), cli::parse_error_text(e, app))};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, cli::report_usage_error(err, cli::chosen_command(app), cli::parse_error_text(e, app))};
  }
  // Without the option the default folder set by NetCli stays.
  if (o_state->count()) cli.state_dir = state_dir;
  if (c_install->parsed()) {
    cmd::Install install;
    if (o_owner->count()) install.owner = owner;
    cli.command = install;
  } else if (c_update->parsed()) {
    cli.command = update;
  } else if (c_uninstall->parsed()) {
    cli.command = uninstall;
  } else if (c_status->parsed()) {
    cli.command = cmd::Status{};
  } else if (c_restore->parsed()) {
    cli.command = cmd::Restore{};
  } else if (c_helper_install->parsed()) {
    cli.command = cmd::HelperInstall{};
  } else if (c_helper_uninstall->parsed()) {
    cli.command = cmd::HelperUninstall{};
  } else if (c_helper_run->parsed()) {
    cli.command = helper_run;
  } else {
    // Only `run` can be left here, because the parser has made sure that one command was chosen.
    // Options not given stay empty in the struct, so the command can tell them from given ones.
    if (o_service_user->count()) run.service_user = service_user;
    if (o_pipe->count()) run.pipe = pipe;
    cli.command = run;
  }
  return {std::move(cli), 0};
}

}  // namespace quorvel::net
