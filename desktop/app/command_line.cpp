#include "desktop/app/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "base/usage_error.hpp"
#include "base/version.hpp"

namespace quorvel::desktop {

CommandLineOutcome parse_command_line(const std::string& program, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err) {
  CLI::App app("Quorvel desktop terminal", program);
  app.set_version_flag("-V,--version", fmt::format("{} {}", program, version_text));
  app.allow_extras(false);

  CommandLine values;
  std::string state_dir, page, change, ticket, subnet, reply;
  auto* o_state = app.add_option("--state-dir", state_dir, "State directory holding this device's key and saved hosts")
                      ->type_name("STATE_DIR")
                      ->envname("QUORVEL_DESKTOP_DIR");
  app.add_option("--open", values.open, "Agent endpoint ID to open as a pane at startup (repeatable)")
      ->type_name("AGENT")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  auto* o_page =
      app.add_option("--page", page,
                     "Page to start on: machines, terminals, screens, files, ports, people, access, names, activity, "
                     "updates, network, console or settings")
          ->type_name("PAGE")
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                auto p = page_from_name(text);
                return p ? std::string() : p.error().text();
              },
              ""));
  app.add_flag("--hidden", values.hidden, "Start without showing the window, only the icon in the tray");
  app.add_flag("--quit", values.quit, "Make the running app quit without asking, and wait until it has");
  app.add_flag("--print-id", values.print_id, "Print this device's endpoint ID and exit");
  auto* o_change = app.add_option("--agent-change", change,
                                  "Used by the app itself to turn the agent on or off with administrator rights")
                       ->type_name("AGENT_CHANGE")
                       ->group("");
  auto* o_ticket = app.add_option("--agent-ticket", ticket)->type_name("AGENT_TICKET")->group("");
  auto* o_subnet = app.add_option("--agent-subnet", subnet)
                       ->type_name("AGENT_SUBNET")
                       ->group("")
                       ->check(CLI::Validator(
                           [](std::string& text) -> std::string {
                             auto s = proto::Subnet::parse(text);
                             return s ? std::string() : s.error().text();
                           },
                           ""));
  auto* o_reply = app.add_option("--agent-reply", reply)->type_name("AGENT_REPLY")->group("");

  // Single options given twice are refused.
  for (auto* o : {o_state, o_page, o_change, o_ticket, o_subnet, o_reply})
    o->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    // The hidden options have no names in the parser's own message.
    if (o_change->count() && !o_reply->count()) throw CLI::RequiresError("--agent-change", "--agent-reply");
  } catch (const CLI::Success& e) {
    return {std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, cli::report_usage_error(err, cli::chosen_command(app), cli::parse_error_text(e, app))};
  }
  // An empty folder name (an empty variable) names no folder.
  if (o_state->count() && !state_dir.empty()) values.state_dir = state_dir;
  if (o_page->count()) values.page = *page_from_name(page);
  if (o_change->count()) values.agent_change = change;
  if (o_ticket->count()) values.agent_ticket = ticket;
  if (o_subnet->count()) values.agent_subnet = *proto::Subnet::parse(subnet);
  if (o_reply->count()) values.agent_reply = reply;
  return {std::move(values), 0};
}

}  // namespace quorvel::desktop
