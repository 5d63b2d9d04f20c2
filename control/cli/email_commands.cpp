/*
 * Keeps the settings for signing in by email address: a mail server, which may be absent, and who
 * may create an account. When they are set, the arguments become a record, the record is checked
 * and normalised, and only that form is written. Commands hold the store lock while they work,
 * except the test, which releases it before it sends mail. Setting the record and asking for the
 * ticket end in the same sign-in ticket.
 */
#include "control/cli/email_commands.hpp"

#include <cctype>

#include <fmt/core.h>

#include "mesh/device_info.hpp"
#include "control/cli/output.hpp"
#include "base/code_points.hpp"
#include "control/cli/text_forms.hpp"
#include "control/cli/tickets.hpp"
#include "control/signin/sign_in_codes.hpp"
#include "control/signin/smtp.hpp"
#include "control/store/server_settings.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::control {
namespace {

constexpr std::string_view email_ticket_key = "qvm-email";

// A display name with an address in angle brackets, or an address alone.
Result<void> check_mailbox(std::string_view text) {
  std::string_view t = trim_space(text);
  if (const auto open = t.rfind('<'); open != std::string_view::npos) {
    if (t.empty() || t.back() != '>') return fail("the address in angle brackets is not closed");
    t = t.substr(open + 1, t.size() - open - 2);
  }
  QV_TRY(mesh::rules::check_email(t));
  return {};
}

// Tries runs of up to three bytes because no white space character takes more than that in UTF-8.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Any character that trims away on its own is white space.
    for (std::size_t n = 1; n <= 3 && i + n <= text.size(); ++n)
      if (trim_space(text.substr(i, n)).empty()) return true;
  }
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: std::tolower is undefined for the negative values a plain
  // char can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view not_set_up_text = "not set up: quorvel-control email set ...";

// For commands that cannot go on without settings: a missing record becomes an error here, unlike
// in run_email_show.
Result<store::EmailConfig> read_config(store::LockedStore& locked) {
  auto config = QV_TRY(store::as_result(store::store_email_config(locked)));
  if (!config) return fail(std::string(not_set_up_text));
  return std::move(*config);
}

}  // namespace

store::EmailConfig email_config_from(const cmd::EmailSet& c) {
  store::EmailConfig config;
  // The mail server is taken as a whole: if any one of the four options is absent, `smtp` stays
  // empty.
  if (c.smtp_host && c.smtp_user && c.smtp_password && c.from)
    config.smtp = store::Smtp{*c.smtp_host, c.smtp_port, *c.smtp_user, *c.smtp_password, *c.from};
  config.allow = c.allow;
  config.open = c.open;
  return config;
}

// Returns the record to store, not just a verdict: the entries of the allow list come back
// rewritten, so callers must use the result and not what they passed in.
Result<store::EmailConfig> check_email_settings(store::EmailConfig config) {
  if (config.smtp) {
    if (auto r = check_mailbox(config.smtp->from); !r)
      return fail(std::move(r).error().context("invalid sender " + config.smtp->from));
  }
  for (auto& entry : config.allow) {
    std::string_view t = trim_space(entry);
    while (!t.empty() && t.front() == '@') t.remove_prefix(1);
    // " @Example.COM " becomes "example.com". This is a copy because `t` points into the entry
    // that is overwritten at the end of the loop.
    std::string norm = lower(t);
    const auto neither = fmt::format("{} is neither an email address nor a domain", entry);
    if (norm.empty()) return fail(neither);
    // An "@" left after the leading ones are gone marks an address, and what check_email returns
    // is kept. Anything else must look like a domain: "localhost" has no dot and is refused.
    if (norm.find('@') != std::string::npos) {
      norm = QV_TRY(mesh::rules::check_email(norm));
    } else if (norm.find('.') == std::string::npos || has_white_space(norm)) {
      return fail(neither);
    }
    entry = std::move(norm);
  }
  // An empty list without `open` would let nobody create an account. Both together are accepted.
  if (config.allow.empty() && !config.open)
    return fail("say who may create an account: --allow <address or domain>, or --open for anyone");
  return config;
}

Result<void> run_email_set(const CommandContext& ctx, const cmd::EmailSet& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  // Checked before the write, so refused settings leave the stored ones in place.
  const auto config = QV_TRY(check_email_settings(email_config_from(c)));
  QV_TRY(store::as_result(store::store_set_email_config(locked, config)));
  QV_TRY(print_out("people can sign in with their email address; give the app this ticket:"));
  return print_join_ticket(locked, ctx.control_id(), std::nullopt, std::string(email_ticket_key),
                           TicketAudience::SignIn, std::nullopt);
}

Result<void> run_email_show(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  // Settings that are not there are an answer, as for `sso show`.
  const auto stored = QV_TRY(store::as_result(store::store_email_config(locked)));
  if (!stored) return print_out(not_set_up_text);
  const store::EmailConfig& config = *stored;
  if (!config.smtp) {
    QV_TRY(print_out("mail server: none, codes are printed (testing only)"));
  } else {
    // Host, port and user are shown; the stored password is not.
    QV_TRY(print_out(fmt::format("mail server: {}:{} as {}", config.smtp->host, config.smtp->port, config.smtp->user)));
    QV_TRY(print_out(fmt::format("sender:      {}", config.smtp->from)));
  }
  std::string allow;
  for (const auto& a : config.allow) allow += (allow.empty() ? "" : ", ") + a;
  // With `open` set the list is not shown, even if it has entries.
  QV_TRY(print_out(fmt::format("sign up:     {}", config.open ? std::string("anyone") : allow)));
  return {};
}

Result<void> run_email_test(const CommandContext& ctx, const cmd::EmailTest& c) {
  // Filled inside the block below so that the store and its lock are gone before the mail is sent;
  // a slow mail server then holds up no other command.
  store::EmailConfig config;
  {
    auto db = QV_TRY(open_command_store(ctx));
    auto locked = db->lock();
    config = QV_TRY(read_config(locked));
  }
  // Without a mail server nothing is sent: the example code is printed, and the command succeeds.
  if (!config.smtp) {
    QV_TRY(print_out(fmt::format("sign-in code for {}: {}", c.to, example_sign_in_code)));
    return {};
  }
  signin::Mail mail;
  mail.to = c.to;
  mail.subject = "Your Quorvel sign-in code";
  mail.body = signin::sign_in_mail(example_sign_in_code, mesh::local_device_info().hostname);
  // Blocks until sending has succeeded or failed, so the line below is printed only after a
  // success.
  QV_TRY(signin::send_mail_blocking(*config.smtp, mail, signin::MailOptions{}));
  QV_TRY(print_out(fmt::format("sent to {} (the code in it is only an example)", c.to)));
  return {};
}

Result<void> run_email_ticket(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  // The settings themselves are not used; reading them refuses a ticket while email sign-in is not
  // set up.
  QV_TRY(read_config(locked));
  return print_join_ticket(locked, ctx.control_id(), std::nullopt, std::string(email_ticket_key),
                           TicketAudience::SignIn, std::nullopt);
}

Result<void> run_email_clear(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  // Removes the whole record, mail server and allow list together, so turning sign-in on again
  // means giving them all anew.
  QV_TRY(store::as_result(store::store_set_email_config(locked, std::nullopt)));
  QV_TRY(print_out("signing in with an email address is turned off"));
  return {};
}

}  // namespace quorvel::control
