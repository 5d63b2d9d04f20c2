/*
 * Takes the process from its argument list to its exit status. The entry function builds the
 * runtime, starts logging, parses the arguments and blocks on the async main. That one sends the
 * update commands off first, then prepares the state directory and the device key that the other
 * commands share through one context. The server is awaited under a directory lock, while the
 * one-shot commands run synchronously inside a single visit. Errors travel back as results, and
 * the entry reports them only after the runtime is gone and the logs are flushed.
 */
#include "control/cli/control_main.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>

#include "base/instance_lock.hpp"
#include "base/log.hpp"
#include "base/overload.hpp"
#include "control/cli/cli_tree.hpp"
#include "control/cli/console_command.hpp"
#include "control/cli/email_commands.hpp"
#include "control/cli/network_commands.hpp"
#include "control/cli/output.hpp"
#include "control/cli/relay_commands.hpp"
#include "control/cli/serve.hpp"
#include "control/cli/sso_command.hpp"
#include "control/cli/state_dir.hpp"
#include "control/server/heap_settings.hpp"
#include "control/updates/commands.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"

namespace quorvel::control {
namespace {

// Errors from every logger, and info as well from this program's own.
constexpr std::string_view default_log_filter = "error,quorvel_control=info";

// The update commands write to streams; what they wrote goes out through
// the same fatal-on-failure printing as everything else.
Result<void> print_lines(const std::ostringstream& text, bool to_stdout) {
  // One final newline is cut: "a\nb\n" is printed as "a\nb", and a lone "\n" prints nothing at
  // all.
  std::string all = text.str();
  if (!all.empty() && all.back() == '\n') all.pop_back();
  if (all.empty()) return {};
  return to_stdout ? print_out(all) : print_err(all);
}

// `command` is a reference that is used across suspensions: the caller must await this task while
// its Cli is still alive, as run_control does.
Task<Result<void>> run_update(const Command& command) {
  std::ostringstream out, err;
  Result<void> result;
  if (std::holds_alternative<cmd::UpdateNewKey>(command)) {
    result = updates::update_new_key(out, err);
  } else if (const auto* p = std::get_if<cmd::UpdatePublish>(&command)) {
    std::filesystem::path file = p->file;
    std::string target = p->target, service = p->service, key = p->key;
    const std::uint64_t build = p->build;
    result = co_await updates::update_publish(file, target, build, service, key, out);
  } else if (const auto* p = std::get_if<cmd::UpdatePromote>(&command)) {
    std::string service = p->service, key = p->key;
    const std::uint64_t build = p->build;
    result = co_await updates::update_promote(build, service, key, out);
  }
  // A new release key that could not be shown is lost: the command failed.
  auto printed = print_lines(err, false);
  // Standard output is tried only when standard error could be written; the first failure is the
  // one kept.
  if (printed) printed = print_lines(out, true);
  // The command's own error goes before an error of printing.
  if (result && !printed) co_return fail(std::move(printed).error());
  co_return result;
}

// Must name the same kinds as the branches of run_update. A kind listed only here would pass
// through those branches untouched and come back as a success.
bool is_update(const Command& command) {
  return std::holds_alternative<cmd::UpdateNewKey>(command) || std::holds_alternative<cmd::UpdatePublish>(command) ||
         std::holds_alternative<cmd::UpdatePromote>(command);
}

}  // namespace

Task<Result<void>> run_control(Runtime& runtime, Cli cli) {
  // From any computer: no state directory, no device key.
  if (is_update(cli.command)) co_return co_await run_update(cli.command);

  auto dir = prepare_state_dir(cli.state_dir);
  if (!dir) co_return fail(std::move(dir).error());
  auto key = load_control_key(*dir);
  if (!key) co_return fail(std::move(key).error());
  // Lives in this coroutine's frame until the command ends, so the server and the handlers below
  // can take it by reference.
  const CommandContext ctx{*dir, *key, *dir / "control.db"};

  if (std::holds_alternative<cmd::Run>(cli.command)) {
    // One server per state folder: two would serve one identity and take the
    // relay connection from each other. One-shot commands meet in the database.
    auto lock = lock_state_dir(*dir, "quorvel-control");
    // The lock is a local of this block and so is held across the whole await below; a folder
    // already in use is refused before any server setting is changed.
    if (!lock) co_return fail(std::move(lock).error());
    server::use_server_heap_settings();
    co_return co_await serve_control(runtime, ctx);
  }

  // These handlers do not suspend: each blocks its thread until the command is done. An exact
  // handler wins over the generic last one, which takes every kind without its own. A new command
  // therefore compiles without a handler here and fails with that text when it is run, so add its
  // line with the type.
  co_return std::visit(
      Overload{
          [&](const cmd::Id&) -> Result<void> { return print_out(crypto::format_endpoint_id(ctx.control_id())); },
          [&](const cmd::RelaySet& c) { return run_relay_set(ctx, c); },
          [&](const cmd::RelayList&) { return run_relay_list(ctx); },
          [&](const cmd::RelayClear& c) { return run_relay_clear(ctx, c); },
          [&](const cmd::NetworkCreate& c) { return run_network_create(ctx, c); },
          [&](const cmd::NetworkDomain& c) { return run_network_domain(ctx, c); },
          [&](const cmd::KeyCreate& c) { return run_key_create(ctx, c); },
          [&](const cmd::SsoSet& c) { return run_sso_set(ctx, c); },
          [&](const cmd::SsoShow& c) { return run_sso_show(ctx, c); },
          [&](const cmd::SsoClear& c) { return run_sso_clear(ctx, c); },
          [&](const cmd::SsoTicket& c) { return run_sso_ticket(ctx, c); },
          [&](const cmd::EmailSet& c) { return run_email_set(ctx, c); },
          [&](const cmd::EmailShow&) { return run_email_show(ctx); },
          [&](const cmd::EmailTest& c) { return run_email_test(ctx, c); },
          [&](const cmd::EmailTicket&) { return run_email_ticket(ctx); },
          [&](const cmd::EmailClear&) { return run_email_clear(ctx); },
          [&](const cmd::Approve& c) { return run_approve(ctx, c); },
          [&](const cmd::ConsoleSet& c) { return run_console_set(ctx, c); },
          [&](const cmd::ConsoleShow&) { return run_console_show(ctx); },
          [&](const cmd::ConsoleClear&) { return run_console_clear(ctx); },
          [&](const auto&) -> Result<void> { return fail("this command runs elsewhere"); },
      },
      cli.command);
}

int control_process_main(int argc, char** argv) {
  // Writing to a closed pipe is an error of that write, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared outside the try block so that it can be destroyed by hand before the final report.
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return exit_fatal;
  }

  LogOptions log_options;
  // Log lines go to standard output, which leaves standard error to the error reports. Colour is
  // used only when standard output is a terminal.
  log_options.to_stderr = false;
  log_options.to_stdout = true;
  log_options.color = ::isatty(STDOUT_FILENO) == 1;
  log_options.filter_variables = {"SPDLOG_LEVEL"};
  if (auto r = init_logging(default_log_filter, log_options); !r) {
    (void)print_err("Error: " + error_report(r.error()));
    return 1;
  }

  std::vector<std::string> args(argv, argv + argc);
  std::ostringstream out, err;
  auto parsed = parse_control_cli(args, out, err);
  // There is no command to run. The parser has left its text in the two streams and chosen the
  // status, which counts only if both texts could be printed.
  if (!parsed.cli) {
    auto printed = print_lines(out, true);
    if (printed) printed = print_lines(err, false);
    return printed ? parsed.exit_code : exit_fatal;
  }

  Result<void> result;
  try {
    // A command's ordinary failure comes back in `result`; only an exception that escapes it ends
    // as a fatal stop below.
    result = runtime->block_on(run_control(*runtime, std::move(*parsed.cli)));
  } catch (const std::exception& e) {
    (void)print_err(std::string("fatal: ") + e.what());
    return exit_fatal;
  }
  // The runtime goes before the flush, so lines logged while it is torn down are flushed too,
  // ahead of the error report.
  runtime.reset();
  flush_logs();
  if (!result) {
    // When even the report cannot be written, the status still tells.
    (void)print_err("Error: " + error_report(result.error()));
    return printing_failed() ? exit_fatal : 1;
  }
  // A failed print counts even when the command itself returned success: the status is then
  // exit_fatal instead of 0.
  return printing_failed() ? exit_fatal : 0;
}

}  // namespace quorvel::control
