/*
 * Stores, prints and removes the one website record that lets admins open a console. Each command
 * opens its own store, holds the lock until it returns and stops at the first step that fails, so
 * a failed write is followed by no success line.
 */
#include "control/cli/console_command.hpp"

#include <fmt/core.h>

#include "control/cli/output.hpp"
#include "control/cli/tickets.hpp"
#include "control/store/server_settings.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/control/console_client.hpp"

namespace quorvel::control {

Result<store::Website> website_setting(std::string_view address, const proto::EndpointId& key) {
  store::Website site;
  site.address = QV_TRY(mesh::parse_website_address(address));
  site.key = crypto::format_endpoint_id(key);
  return site;
}

Result<void> run_console_set(const CommandContext& ctx, const cmd::ConsoleSet& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  // The key first: a command with both wrong reports the key.
  const auto key = QV_TRY(crypto::parse_endpoint_id(c.key));
  // Key and address are both checked before the write, so a bad value in either leaves the stored
  // website as it was.
  const auto site = QV_TRY(website_setting(c.url, key));
  QV_TRY(store::as_result(store::store_set_website(locked, site)));
  QV_TRY(print_out(fmt::format("admins can open a console on {} now; start it with this ticket:", site.address)));
  // The ticket is made under the lock already held for the write, not under a second one.
  return print_join_ticket(locked, ctx.control_id(), std::nullopt, "console", TicketAudience::SignIn, std::nullopt);
}

Result<void> run_console_show(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const auto site = QV_TRY(store::as_result(store::store_website(locked)));
  // No record is an answer and not an error: the command still succeeds.
  if (!site) {
    QV_TRY(print_out("there is no website"));
    return {};
  }
  QV_TRY(print_out("website: " + site->address));
  QV_TRY(print_out("key:     " + site->key));
  return {};
}

Result<void> run_console_clear(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  // Nothing here looks whether a website was stored before, so the line printed below is the same
  // in both cases.
  QV_TRY(store::as_result(store::store_set_website(locked, std::nullopt)));
  QV_TRY(print_out("there is no website any more"));
  return {};
}

}  // namespace quorvel::control
