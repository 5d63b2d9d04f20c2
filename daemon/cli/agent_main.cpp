/*
 * Takes one parsed command of the agent and carries it out against a state directory. The
 * directory is first prepared and checked, except for commands that need none or only show what is
 * there while it does not exist. Join and run are awaited as coroutines; the other commands finish
 * inside one visitor, which returns their result. Failures travel back as the Result and are not
 * printed here.
 */
#include "daemon/cli/agent_main.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"
#include "daemon/agent_logging.hpp"
#include "daemon/cli/audit_command.hpp"
#include "daemon/cli/join_command.hpp"
#include "daemon/cli/member_commands.hpp"
#include "daemon/cli/offer_commands.hpp"
#include "daemon/cli/output.hpp"
#include "daemon/run/run_daemon.hpp"
#include "daemon/service/service_install.hpp"
#include "daemon/state_files.hpp"
#include "mesh/membership.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

// QV_TRY leaves with the error at once, so a report is printed only when its step succeeded.
Result<void> service_command(const fs::path& state_dir, bool system, const cmd::ServiceAction& action) {
  return std::visit(
      Overload{
          [&](const cmd::ServiceInstall& install) -> Result<void> {
            const auto report = QV_TRY(install_service({state_dir, install.detach_grace, system}));
            if (system && !install.without_network) network_adapter_note();
            print_out(report);
            // The note is for an agent that nobody can reach yet: a membership ends the function
            // here, and a single trusted peer is enough to suppress it too.
            if (QV_TRY(mesh::load_membership(state_dir))) return {};
            if (QV_TRY(read_trusted_peers(state_dir)).empty())
              print_out(fmt::format("note: this agent is not in a network yet: `quorveld {}join <ticket>`",
                                    system_hint(system)));
            return {};
          },
          [&](const cmd::ServiceUninstall&) -> Result<void> {
            print_out(QV_TRY(uninstall_service(system)));
            return {};
          },
          [&](const cmd::ServiceStatus&) -> Result<void> {
            print_out(QV_TRY(report_service_status(system)));
            return {};
          },
      },
      action);
}

// True for uninstalling the service and asking its status, which therefore still work when the
// state directory would fail its check. Installing does prepare it.
bool skips_preparation(const Command& command) {
  const auto* service = std::get_if<cmd::Service>(&command);
  return service && !std::holds_alternative<cmd::ServiceInstall>(service->action);
}

// Commands that only show what is there make no state directory; they
// still check one that exists.
bool only_shows(const Command& command) {
  // The last case answers false, so a command added later has its directory prepared unless it is
  // listed here. Some commands depend on their arguments: trust only shows when it has neither an
  // endpoint nor a reset.
  return std::visit(Overload{
                        [](const cmd::Audit&) { return true; },
                        [](const cmd::Subnet& c) { return std::holds_alternative<cmd::SubnetList>(c.action); },
                        [](const cmd::Exit& c) { return c.action == cmd::ExitAction::status; },
                        [](const cmd::Usb& c) { return std::holds_alternative<cmd::UsbList>(c.action); },
                        [](const cmd::Https& c) { return !c.action.has_value(); },
                        [](const cmd::Trust& c) { return !c.endpoint && !c.reset; },
                        [](const auto&) { return false; },
                    },
                    command);
}

}  // namespace

Task<Result<void>> agent_main(Runtime& runtime, fs::path state_dir, Command command, bool system) {
  std::error_code missing;
  // This has to be asked before the preparation below, which may create the folder; join_command
  // is told the answer. The link itself is looked at, so a dangling link counts as present and
  // gets checked. The error code keeps a failed look from throwing.
  const bool made_already = fs::exists(fs::symlink_status(state_dir, missing));
  // Every command checks the folder before it reads or makes a key in it:
  // one that others may write lets them put a key of their own in its place.
  if (!skips_preparation(command) && (made_already || !only_shows(command))) {
    if (auto secured = prepare_state_dir(state_dir); !secured) co_return fail(std::move(secured).error());
  }
  // Join and run have to be awaited, which the plain functions in the visitor below cannot do, so
  // they are taken out first.
  if (const auto* join = std::get_if<cmd::Join>(&command)) co_return co_await join_command(state_dir, *join, system, made_already);
  if (const auto* run = std::get_if<cmd::Run>(&command)) {
    RunOptions options;
    options.state_dir = state_dir;
    options.detach_grace_secs = run->detach_grace;
    options.transfer_idle_secs = run->transfer_idle_secs;
    options.net_pipe = run->net_pipe;
    options.serial_ports.assign(run->serial_ports.begin(), run->serial_ports.end());
    options.sysfs = run->sysfs;
    co_return co_await run_daemon(runtime, std::move(options));
  }
  // Every case must return the same Result<void>, which is why those that call fail() spell out
  // the type. The last case also stands in for join and run, which have returned by now but still
  // need a match to compile.
  co_return std::visit(
      Overload{
          [&](const cmd::Id&) { return id_command(state_dir); },
          [&](const cmd::Leave&) { return leave_command(state_dir); },
          [&](const cmd::Trust& c) { return trust_command(state_dir, c.endpoint, c.reset); },
          [&](const cmd::Subnet& c) { return print_subnet_offers(state_dir, system, c.action); },
          [&](const cmd::Exit& c) { return exit_command(state_dir, system, c.action); },
          [&](const cmd::Https& c) -> Result<void> {
            static constexpr std::string_view unserved = "this subcommand does not run here";
            // Without an action this only prints the status, in step with only_shows(), which then
            // makes no directory for it.
            if (!c.action) return print_https_status(state_dir, system);
            return https_serve_command(state_dir, system, *c.action, unserved);
          },
          [&](const cmd::Usb& c) { return usb_command(state_dir, system, c.action); },
          [&](const cmd::Audit& c) { return print_audit_log(state_dir, c.tail, c.verify); },
          [&](const cmd::Service& c) { return service_command(state_dir, system, c.action); },
          // The entry answers the hidden subcommands itself.
          [&](const auto&) -> Result<void> { return fail("this subcommand does not run here"); },
      },
      command);
}

}  // namespace quorvel::daemon
