#include "control/cli/console_command.hpp"

#include <cctype>

#include <fmt/core.h>

#include "control/cli/output.hpp"
#include "control/cli/tickets.hpp"
#include "control/store/server_settings.hpp"
#include "crypto/endpoint_id.hpp"

namespace quorvel::control {

Result<std::string> parse_website_address(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!t.empty() && t.back() == '/') t.pop_back();
  std::string_view rest;
  bool plain = false;
  if (t.rfind("https://", 0) == 0) {
    rest = std::string_view(t).substr(8);
  } else if (t.rfind("http://", 0) == 0) {
    rest = std::string_view(t).substr(7);
    plain = true;
  } else {
    return fail("it has to begin with https://");
  }
  const auto colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  if (host.empty()) return fail("it has to be a name, perhaps with a port, and nothing after it");
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
      return fail("it has to be a name, perhaps with a port, and nothing after it");
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return fail("the port is not a number");
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        if (c == '/' || c == '?' || c == '#') return fail("it has to be a name, perhaps with a port, and nothing after it");
        return fail("the port is not a number");
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("the port is not a number");
  }
  if (plain && host != "127.0.0.1") return fail("without https:// only 127.0.0.1 is allowed");
  return t;
}

Result<store::Website> website_setting(std::string_view address, const proto::EndpointId& key) {
  store::Website site;
  site.address = QV_TRY(parse_website_address(address));
  site.key = crypto::format_endpoint_id(key);
  return site;
}

Result<void> run_console_set(const CommandContext& ctx, const cmd::ConsoleSet& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  // The key first: a command with both wrong reports the key.
  const auto key = QV_TRY(crypto::parse_endpoint_id(c.key));
  const auto site = QV_TRY(website_setting(c.url, key));
  QV_TRY(store::as_result(store::store_set_website(locked, site)));
  print_out(fmt::format("admins can open a console on {} now; start it with this ticket:", site.address));
  return print_join_ticket(locked, ctx.control_id(), std::nullopt, "console", TicketAudience::SignIn, std::nullopt);
}

Result<void> run_console_show(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const auto site = QV_TRY(store::as_result(store::store_website(locked)));
  if (!site) {
    print_out("there is no website");
    return {};
  }
  print_out("website: " + site->address);
  print_out("key:     " + site->key);
  return {};
}

Result<void> run_console_clear(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  QV_TRY(store::as_result(store::store_set_website(locked, std::nullopt)));
  print_out("there is no website any more");
  return {};
}

}  // namespace quorvel::control
