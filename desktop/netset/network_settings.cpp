/*
 * Loads the network settings page, converts between its forms and the control plane's types, and
 * carries out its changes. load_network_page runs five reads side by side and gathers them into
 * one NetworkPageData. The form functions are plain conversions without network access, and the
 * key form's rules for admin devices are applied both to the choices offered and to the final
 * request. The change functions each send their request and return a message for the user or the
 * error. Most of them work on a copy of the client that carries this page's time limit.
 */
#include "desktop/netset/network_settings.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/network_relays.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::desktop {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto load_limit = std::chrono::seconds(20);
// Relays and sign-in get the shorter limit: their failures stay in their own cards, so the page
// need not wait long for them.
constexpr auto quick_read_limit = std::chrono::seconds(8);
constexpr auto change_limit = std::chrono::seconds(20);

// The client comes in by value, so the new limit applies to the returned copy and the caller's
// client keeps its own.
mesh::RulesClient with_limit(mesh::RulesClient client, Duration limit) {
  client.limit = limit;
  return client;
}

// `for_machines` wins: a form that still has `admins` ticked after a switch to machines does not
// count as a key for admin devices.
bool admin_device_key(const JoinKeyForm& form) { return !form.for_machines && form.admins; }

// An unsigned decimal number with an optional leading "+"; none when it is
// not one or does not fit.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The digits are checked first because the "+" is already gone: "+-5" or "5x" ends here. What is
  // left for from_chars to refuse is a number too large for 64 bits.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ends_text(const proto::JoinKeyInfo& key, std::uint64_t now_ms) {
  if (!key.expires_ms) return "never ends";
  // A key past its end counts as 0 left; the plain unsigned subtraction would wrap to a huge time.
  // The steps below round down: 90 minutes, 5400000 ms, reads "ends in 1 h", and anything under a
  // minute reads "ends now".
  const std::uint64_t left = *key.expires_ms > now_ms ? *key.expires_ms - now_ms : 0;
  if (left < 60'000) return "ends now";
  if (left < 3'600'000) return fmt::format("ends in {} min", left / 60'000);
  if (left < 86'400'000) return fmt::format("ends in {} h", left / 3'600'000);
  return fmt::format("ends in {} d", left / 86'400'000);
}

// Company sign-in as read for the page: a failure there is the card's, not
// the page's.
Task<SignInRead> read_sign_in(mesh::RulesClient client) {
  // The error becomes part of the value instead of a failed Result, so load_network_page can show
  // the rest of the page without it.
  auto reading = mesh::sso_settings(client);
  auto sso = co_await std::move(reading);
  if (!sso) co_return SignInRead{sso.error().text(), std::nullopt};
  co_return SignInRead{std::nullopt, std::move(*sso)};
}

Task<std::variant<std::string, proto::NetworkRelays>> read_relays(mesh::RulesClient client) {
  // An unset optional asks for the relays without changing them; a set one, as in clear_relays,
  // writes its contents.
  const std::optional<proto::control_request::SetRelays> none;
  auto reading = mesh::get_or_set_relays(client, none);
  auto relays = co_await std::move(reading);
  if (!relays) co_return relays.error().text();
  co_return std::move(*relays);
}

Task<Result<mesh::LoadedRules>> read_rules(mesh::RulesClient client, proto::Bytes32 network) {
  auto keeper = mesh::rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  auto loading = mesh::load_rules(client, *keeper);
  co_return co_await std::move(loading);
}

Task<Result<proto::NetworkSettings>> read_settings(mesh::RulesClient client, proto::Bytes32 network) {
  // An empty change alters no setting, and its answer carries the current ones.
  auto reading = mesh::change_settings(client, network, {});
  co_return co_await std::move(reading);
}

Task<Result<std::vector<proto::JoinKeyInfo>>> read_keys(mesh::RulesClient client, proto::Bytes32 network) {
  auto listing = mesh::list_keys(client, network);
  co_return co_await std::move(listing);
}

}  // namespace

std::span<const LifetimeChoice> offered_lifetimes(const JoinKeyForm& form) {
  // Keys for admin devices get only the first three lifetimes, so the order of `key_lifetimes`
  // matters: the ones allowed for admins must come first.
  if (admin_device_key(form)) return std::span(key_lifetimes).first(3);
  return key_lifetimes;
}

// Switching the form to admin devices can leave a lifetime selected that is no longer offered. It
// then falls back to 86400 seconds, one day; a lifetime still on offer is kept.
void settle_key_form(JoinKeyForm& form) {
  const auto offered = offered_lifetimes(form);
  if (std::none_of(offered.begin(), offered.end(), [&](const auto& c) { return c.secs == form.lifetime_secs; }))
    form.lifetime_secs = 86'400;
}

proto::control_request::CreateJoinKey key_request(const JoinKeyForm& form) {
  proto::control_request::CreateJoinKey out;
  out.kind = form.for_machines ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  out.role = admin_device_key(form) ? proto::Role::Admin : proto::Role::Member;
  out.reusable = form.reusable;
  out.ttl_secs = form.lifetime_secs;
  // Applies the admin limits again, whatever the form holds: at most `admin_key_max_secs`, and one
  // use. The test for 0 is separate because 0 would pass the comparison with the maximum.
  if (admin_device_key(form)) {
    if (out.ttl_secs == 0 || out.ttl_secs > admin_key_max_secs) out.ttl_secs = admin_key_max_secs;
    out.reusable = false;
  }
  return out;
}

// A reusable machine key without a user reads "Machines, many times". The role matters only for
// Client keys; any other kind is titled as machines.
std::string join_key_title(const proto::JoinKeyInfo& key) {
  const std::string_view kind = key.kind != proto::DeviceKind::Client ? "Machines"
                                : key.role == proto::Role::Admin      ? "Devices of admins"
                                                                      : "Devices";
  const std::string_view uses = key.reusable ? "many times" : "once";
  if (key.user) return fmt::format("{} of {}, {}", kind, *key.user, uses);
  return fmt::format("{}, {}", kind, uses);
}

std::string join_key_detail(const proto::JoinKeyInfo& key, std::uint64_t now_ms) {
  const std::string used = key.uses == 1 ? "1 time" : fmt::format("{} times", key.uses);
  return fmt::format("{} \u00B7 made {} by {} \u00B7 used {} \u00B7 {}", key.id, time_ago(key.created_ms, now_ms),
                     key.created_by.value_or("the server"), used, ends_text(key, now_ms));
}

Result<proto::SsoSettings> sign_in_settings(const SignInProviderForm& form) {
  proto::SsoSettings out;
  std::string_view issuer = trim(form.issuer);
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  if (issuer.empty() || !(issuer.starts_with("https://") || issuer.starts_with("http://")))
    return fail("enter the issuer, the provider's address starting with https://");
  out.issuer = std::string(issuer);
  out.client_id = std::string(trim(form.client_id));
  if (out.client_id.empty()) return fail("enter the client ID of the application registered at the provider");
  std::string piece;
  // Finishes the piece collected so far. " @Example.COM" becomes "example.com"; an empty piece, as
  // between the comma and the space of ", ", is dropped. Only A to Z are lowered, so the bytes of
  // other letters stay as they are.
  auto keep_piece = [&] {
    std::string_view p = trim(piece);
    while (!p.empty() && p.front() == '@') p.remove_prefix(1);
    std::string domain(p);
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (!domain.empty()) out.domains.push_back(std::move(domain));
    piece.clear();
  };
  for (char c : form.email_domains) {
    if (c == ',' || c == ' ' || c == ';')
      keep_piece();
    else
      piece += c;
  }
  // The last domain has no separator after it, so it is kept here.
  keep_piece();
  const std::string_view port = trim(form.redirect_port);
  if (!port.empty()) {
    auto value = read_unsigned(port);
    if (!value || *value > 65535) return fail("the redirect port is a number from 1 to 65535");
    out.redirect_port = static_cast<std::uint16_t>(*value);
  }
  // Three cases: removal sets an empty secret and wins over typed text, typed text sets a new one,
  // and otherwise the field stays unset, which is different from an empty secret.
  if (form.remove_secret)
    out.client_secret = std::string();
  else if (auto secret = trim(form.client_secret.view()); !secret.empty())
    out.client_secret = std::string(secret);
  out.has_secret = form.has_secret;
  if (auto hint = trim(form.domain_hint); !hint.empty()) out.domain_hint = std::string(hint);
  out.accept_username = form.name_without_email;
  return out;
}

// The way back from sign_in_settings. The domains are joined with ", ", which that function splits
// again without empty entries, and port 0 leaves the field as it is. The secret itself is not
// filled in; `has_secret` only tells that there is one.
SignInProviderForm sign_in_form(const proto::SsoSettings& settings) {
  SignInProviderForm form;
  form.issuer = settings.issuer;
  form.client_id = settings.client_id;
  for (const auto& d : settings.domains) form.email_domains += (form.email_domains.empty() ? "" : ", ") + d;
  if (settings.redirect_port != 0) form.redirect_port = std::to_string(settings.redirect_port);
  form.domain_hint = settings.domain_hint.value_or("");
  form.name_without_email = settings.accept_username;
  form.has_secret = settings.has_secret;
  return form;
}

std::string who_may_sign_in(const proto::SsoSettings& settings) {
  if (settings.domains.empty()) return "invited people only";
  return "anyone at " + join_names(settings.domains);
}

// Lists the server's relays that the network does not already have as its own. Both sides are
// compared without their access keys, so one address with two different keys counts as the same
// relay, and the result holds bare addresses.
std::vector<std::string> fallback_relays(const NetworkPageData& data, const proto::NetworkRelays& relays) {
  std::vector<std::string> out;
  for (const auto& server : data.server_relays) {
    const std::string address = p2p::relay::split_relay_access_key(server).address;
    const bool own = std::any_of(relays.relays.begin(), relays.relays.end(), [&](const std::string& r) {
      return p2p::relay::split_relay_access_key(r).address == address;
    });
    if (!own) out.push_back(address);
  }
  return out;
}

Task<Result<NetworkPageData>> load_network_page(mesh::RulesClient client, proto::Bytes32 network,
                                                std::vector<std::string> server_relays) {
  const std::vector<std::string> servers = std::move(server_relays);
  auto slow = with_limit(client, load_limit);
  auto quick = with_limit(client, quick_read_limit);
  // The joined && awaits all five reads together, so the wait is about that of the slowest one,
  // not their sum. Each read returns its error as a value, so a failed one does not stop the
  // others.
  auto all = read_settings(slow, network) && read_keys(slow, network) && read_relays(quick) &&
             read_rules(slow, network) && read_sign_in(quick);
  auto [settings, keys, relays, rules, sign_in] = co_await std::move(all);
  // Rules, settings and keys are required, and the first of them that failed, in this order, gives
  // the page's error. Relays and sign-in are stored below with whatever text or value they
  // brought.
  if (!rules) co_return fail(std::move(rules).error());
  if (!settings) co_return fail(std::move(settings).error());
  if (!keys) co_return fail(std::move(keys).error());
  NetworkPageData out;
  out.settings = std::move(*settings);
  out.keys = std::move(*keys);
  out.relays = std::move(relays);
  out.sign_in = std::move(sign_in);
  out.server_relays = servers;
  // Stays false for both flags when the loaded rules are not of the checked kind or the pointer is
  // null. `own_routes` is read only if the document has a `pq` part.
  if (const auto* held = std::get_if<std::shared_ptr<const mesh::rules::CheckedRules>>(&*rules); held && *held) {
    out.rules_signed = true;
    const auto& pq = (*held)->document.pq;
    out.own_relays_only = pq && pq->own_routes;
  }
  co_return out;
}

Task<Result<std::string>> make_join_key(mesh::RulesClient client, proto::Bytes32 network, JoinKeyForm form) {
  const auto asking = with_limit(client, change_limit);
  // The form goes through key_request here too, so its limits for admin devices hold even if
  // settle_key_form was not called.
  auto making = mesh::create_join_key(asking, network, key_request(form));
  auto made = co_await std::move(making);
  if (!made) co_return fail(std::move(made).error());
  std::string ticket = mesh::encode_join_ticket(made->ticket);
  // The ticket goes on standard input (echo is the shell's own), never on
  // a command line that the machine's other users can read.
  if (form.for_machines) co_return "echo " + ticket + " | quorveld join -";
  co_return ticket;
}

Task<Result<std::string>> revoke_key(mesh::RulesClient client, proto::Bytes32 network, std::string id) {
  const auto asking = with_limit(client, change_limit);
  auto revoking = mesh::revoke_join_key(asking, network, std::move(id));
  co_return co_await std::move(revoking);
}

// Uses the client with the limit its caller gave it; the probe has settings of its own.
Task<Result<std::string>> own_relay(mesh::RulesClient client, std::string entry, bool fallback, bool anyway,
                                    mesh::RelayProbeSettings probe) {
  auto setting = mesh::set_network_relay(client, std::move(entry), fallback, anyway, probe);
  co_return co_await std::move(setting);
}

Task<Result<std::string>> clear_relays(mesh::RulesClient client) {
  const auto asking = with_limit(client, change_limit);
  // Set, but with an empty list: this writes "no own relays", whereas an unset optional would only
  // read.
  const std::optional<proto::control_request::SetRelays> none_of_its_own = proto::control_request::SetRelays{};
  auto setting = mesh::get_or_set_relays(asking, none_of_its_own);
  auto set = co_await std::move(setting);
  if (!set) co_return fail(std::move(set).error());
  co_return std::string("Saved. Devices use the server's relays again within moments");
}

// Takes two requests: the current relays are read and sent back unchanged with the fallback flag,
// because SetRelays carries the list and the flag together. The flag sent is the opposite of
// `shown`, so the caller passes the state before the click.
Task<Result<std::string>> relay_fallback(mesh::RulesClient client, bool shown) {
  client.limit = change_limit;
  const std::optional<proto::control_request::SetRelays> none;
  auto reading = mesh::get_or_set_relays(client, none);
  auto now = co_await std::move(reading);
  if (!now) co_return fail(std::move(now).error());
  // There is nothing to fall back from without relays of its own, and the request below would
  // carry an empty list.
  if (now->relays.empty()) co_return fail("the network has no relays of its own");
  const std::optional<proto::control_request::SetRelays> same =
      proto::control_request::SetRelays{now->relays, !shown, true};
  auto setting = mesh::get_or_set_relays(client, same);
  auto set = co_await std::move(setting);
  if (!set) co_return fail(std::move(set).error());
  co_return std::string("Saved");
}

Task<Result<std::string>> save_sign_in(mesh::RulesClient client, std::optional<proto::SsoSettings> settings) {
  // Noted before `settings` is moved into the request, since the message at the end depends on it.
  // No settings means that sign-in is switched off.
  const bool on = settings.has_value();
  const auto asking = with_limit(client, change_limit);
  auto saving = mesh::set_sso(asking, std::move(settings));
  auto saved = co_await std::move(saving);
  if (!saved) co_return fail(std::move(saved).error());
  co_return std::string(on ? "Saved. People can sign in with their work account" : "Company sign-in is off");
}

Task<Result<std::string>> change_network_settings(mesh::RulesClient client, proto::Bytes32 network,
                                                  proto::control_request::ChangeSettings change) {
  const auto asking = with_limit(client, change_limit);
  auto changing = mesh::change_settings(asking, network, std::move(change));
  auto changed = co_await std::move(changing);
  if (!changed) co_return fail(std::move(changed).error());
  co_return std::string("Saved");
}

Task<Result<std::string>> set_own_relays_only(mesh::RulesClient client, proto::Bytes32 network, bool on) {
  const auto asking = with_limit(client, change_limit);
  auto setting = mesh::set_pq_only_routing(asking, network, on);
  co_return co_await std::move(setting);
}

}  // namespace quorvel::desktop
