/*
 * Carries out the four `sso` subcommands directly on the command store. Each one opens the store,
 * locks it, and turns the network's name into its id before it reads or writes a sign-in record. A
 * failed step returns its error at once, so later steps, output included, do not run. The lock
 * lasts to the end of the command, and the ticket is printed under it.
 */
#include "control/cli/sso_command.hpp"

#include <fmt/core.h>

#include "control/cli/output.hpp"
#include "control/cli/tickets.hpp"
#include "control/store/networks.hpp"
#include "control/store/sso.hpp"

namespace quorvel::control {
namespace {

// The separator depends on whether any text has been gathered yet: "a" and "b" give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Takes the store already locked, so the caller's lookup and the ticket share one lock. The
// ticket's key is "qvl-" followed by the network id, not a key created for the occasion.
Result<void> print_sign_in_ticket(store::LockedStore& locked, const CommandContext& ctx, const std::string& id) {
  return print_join_ticket(locked, ctx.control_id(), id, "qvl-" + id, TicketAudience::SignIn, std::nullopt);
}

}  // namespace

Result<void> run_sso_set(const CommandContext& ctx, const cmd::SsoSet& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, c.network)));
  // Filled from the command line alone. The stored record is not read first, so an option left out
  // of a second `sso set` is not carried over into this one.
  store::SsoRecord record;
  record.issuer = c.issuer;
  record.client_id = c.client_id;
  record.client_secret = c.client_secret;
  record.domains = c.domains;
  record.allow_http = c.insecure_http;
  record.accept_username = c.accept_username;
  record.allow_unverified_email = c.allow_unverified_email;
  record.allowed_tenants = c.allowed_tenants;
  record.redirect_port = c.redirect_port;
  record.domain_hint = c.domain_hint;
  // Stored before anything is printed: if the output then fails, the command reports an error
  // although the new settings are in place.
  QV_TRY(store::as_result(store::store_set_sso(locked, id, record, std::nullopt, command_now_ms(), &ctx.key)));
  QV_TRY(print_out(fmt::format("sign-in set up for {}; restart `quorvel-control run` if it is running", c.network)));
  return print_sign_in_ticket(locked, ctx, id);
}

Result<void> run_sso_show(const CommandContext& ctx, const cmd::SsoShow& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, c.network)));
  const auto record = QV_TRY(store::as_result(store::store_sso(locked, id)));
  // For `show`, a network without sign-in is an ordinary answer and the command succeeds; `ticket`
  // treats the same state as a failure.
  if (!record) {
    QV_TRY(print_out("sign-in is not set up for " + c.network));
    return {};
  }
  QV_TRY(print_out("issuer:     " + record->issuer));
  QV_TRY(print_out("client ID:  " + record->client_id));
  // Only whether a secret exists is shown, not its value.
  QV_TRY(print_out(std::string("secret:     ") + (record->client_secret ? "set" : "none")));
  QV_TRY(print_out("domains:    " +
                   (record->domains.empty() ? std::string("none (invites only)") : joined(record->domains))));
  QV_TRY(print_out(std::string("identify by ") + (record->accept_username ? "email, else username" : "email")));
  if (!record->allowed_tenants.empty()) QV_TRY(print_out("tenants:    " + joined(record->allowed_tenants)));
  QV_TRY(print_out(
      record->allow_unverified_email
          ? "verified:   optional (warning: missing email_verified is accepted; re-run `sso set` to require it)"
          : "verified:   required"));
  // Zero stands for no fixed port. With 8400 stored, the printed address names that port.
  if (record->redirect_port != 0) {
    QV_TRY(print_out(fmt::format("browser:    back to http://127.0.0.1:{}/quorvel", record->redirect_port)));
  } else {
    QV_TRY(print_out("browser:    back to http://127.0.0.1/quorvel, any port"));
  }
  if (record->domain_hint) QV_TRY(print_out("hint:       " + *record->domain_hint));
  return {};
}

Result<void> run_sso_clear(const CommandContext& ctx, const cmd::SsoClear& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, c.network)));
  QV_TRY(store::as_result(store::store_clear_sso(locked, id, std::nullopt, command_now_ms(), &ctx.key)));
  QV_TRY(print_out("sign-in turned off for " + c.network));
  return {};
}

Result<void> run_sso_ticket(const CommandContext& ctx, const cmd::SsoTicket& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, c.network)));
  const auto record = QV_TRY(store::as_result(store::store_sso(locked, id)));
  // Checked before printing, so that no sign-in ticket is handed out for a network that has no
  // sign-in.
  if (!record)
    return fail(fmt::format("sign-in is not set up for {}: `quorvel-control sso set {} ...`", c.network, c.network));
  return print_sign_in_ticket(locked, ctx, id);
}

}  // namespace quorvel::control
