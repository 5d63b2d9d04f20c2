// A network's company sign-in settings as admins read and set them (Sso,
// SetSso), the service's set-up, and its start-up warnings.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "control/server/keys_people.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/sign_in_state.hpp"
#include "control/signin/ticket_sign_in.hpp"
#include "control/store/sso.hpp"
#include "mesh/join_ticket.hpp"

namespace quorvel::signin {

using proto::ControlErrorCode;
using server::refuse;

namespace {

// Makes issuers comparable as text: blanks around them and all slashes at the end go, so
// "host/a//" and "host/a" are equal. set_sso relies on this to recognise the stored provider.
std::string strip_issuer(std::string_view issuer) {
  std::string_view t = trim(issuer);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// The join ticket whose key is the network's sign-in ticket, as text.
server::Refusable<std::string> sign_in_join_ticket(const server::ControlServer& server, const std::string& network) {
  auto ticket = server::make_join_ticket(server, network, std::string(sign_in_ticket_prefix) + network);
  if (!ticket) return refuse(std::move(ticket).error());
  return mesh::encode_join_ticket(*ticket);
}

// Reads the record under the store lock, then makes the ticket after the lock's block has ended.
// sso and both successful ways out of set_sso answer through here, so an admin sees what was
// stored rather than what was sent.
server::Answered sso_answer(const server::ControlServer& server, const std::string& network) {
  std::optional<store::SsoRecord> record;
  {
    auto s = server.lock_store();
    auto r = store::store_sso(s, network);
    if (!r) return refuse(server::answer_from_store_error(r.error()));
    record = std::move(*r);
  }
  proto::control_answer::Sso answer;
  // Having no settings is an ordinary answer, with neither ticket nor settings in it.
  if (!record) return proto::ControlAnswer{std::move(answer)};
  auto ticket = sign_in_join_ticket(server, network);
  if (!ticket) return refuse(std::move(ticket).error());
  answer.ticket = std::move(*ticket);
  proto::SsoSettings settings;
  settings.issuer = record->issuer;
  settings.client_id = record->client_id;
  // The secret stays in the store: the answer says only whether there is one.
  settings.has_secret = record->client_secret.has_value();
  settings.domains = record->domains;
  settings.accept_username = record->accept_username;
  settings.redirect_port = record->redirect_port;
  settings.domain_hint = record->domain_hint;
  answer.settings = std::move(settings);
  return proto::ControlAnswer{std::move(answer)};
}

}  // namespace

SignInService::SignInService(SignInOptions options) : options_(std::move(options)) {
  options_.web.insecure_http = options_.insecure_http;
}

void log_sign_in_option_warnings(const SignInOptions& options) {
  static const Logger log = log_for("quorvel_control");
  if (options.insecure_http)
    log.warn("--insecure-http: networks whose sign-in settings allow it may use identity providers over plain HTTP, "
             "where ID tokens can be read and changed on the way");
  if (options.log_codes)
    log.warn("--log-codes: e-mail sign-in codes are written to the log; anyone who reads it can sign in");
}

void install_sign_in(const server::ControlServer& server, SignInOptions options) {
  // Logged first, because the next line moves the options away.
  log_sign_in_option_warnings(options);
  server::set_sign_in(server, std::make_shared<SignInService>(std::move(options)));
}

server::Answered SignInService::sso(const server::ControlServer& server, const server::Caller& admin) {
  return sso_answer(server, admin.network);
}

// Runs discovery with a throwaway record and stores nothing. A client that cannot be made and a
// provider that fails discovery give the same Invalid refusal, apart from the cause at its end.
Task<server::Refusable<void>> SignInService::check_provider(server::ControlServer server, proto::SsoSettings settings) {
  // The caller passed require_admin; its network is not needed for discovery,
  // but the kept allow_http is, which needs the network: it is looked up by
  // the issuer in set_sso. Discovery here uses https unless the stored record
  // of some network with this issuer allows http, which set_sso re-checks.
  store::SsoRecord probe;
  probe.issuer = strip_issuer(settings.issuer);
  probe.client_id = std::string(trim(settings.client_id));
  probe.allow_http = false;
  auto client = web_client(server, options_);
  if (!client) co_return refuse(ControlErrorCode::Invalid,
                                fmt::format("the identity provider does not answer: {}", client.error().text()));
  auto provider = co_await oidc_discover(*client, probe);
  if (!provider)
    co_return refuse(ControlErrorCode::Invalid,
                     fmt::format("the identity provider does not answer: {}", provider.error().text()));
  co_return server::Refusable<void>{};
}

// Without settings the record is removed; with them it is replaced whole, so a stored field that
// the request does not carry must be copied over below or it is lost. What may be copied depends
// on how much of the provider stays the same.
server::Answered SignInService::set_sso(const server::ControlServer& server, const server::Caller& admin,
                                        const proto::control_request::SetSso& request) {
  if (!request.settings) {
    {
      // Locked only for this block: sso_answer takes the store lock again.
      auto s = server.lock_store();
      auto r = store::store_clear_sso(s, admin.network, admin.device.id, server.now_ms(), nullptr);
      if (!r) return refuse(server::answer_from_store_error(r.error()));
    }
    server::announce_change(server, admin.network);
    return sso_answer(server, admin.network);
  }
  const proto::SsoSettings& wanted = *request.settings;
  const std::string issuer = strip_issuer(wanted.issuer);
  const std::string client_id(trim(wanted.client_id));
  {
    // Held from the read to the write, so what is carried over comes from the record being
    // replaced.
    auto s = server.lock_store();
    auto current = store::store_sso(s, admin.network);
    if (!current) return refuse(server::answer_from_store_error(current.error()));
    const bool same = *current && (*current)->issuer == issuer && (*current)->client_id == client_id;
    store::SsoRecord record;
    record.issuer = issuer;
    record.client_id = wanted.client_id;
    record.domains = wanted.domains;
    record.accept_username = wanted.accept_username;
    record.redirect_port = wanted.redirect_port;
    record.domain_hint = wanted.domain_hint;
    // A secret in the request wins. Without one, the stored secret stays only for the same issuer
    // and client id, since it belongs to that client. An admin is shown only has_secret, so saving
    // the settings again cannot send the secret back.
    record.client_secret = wanted.client_secret ? wanted.client_secret
                           : same               ? (*current)->client_secret
                                                : std::nullopt;
    // These two come from the stored record alone; a changed provider starts with their defaults.
    if (same) {
      record.allowed_tenants = (*current)->allowed_tenants;
      record.allow_unverified_email = (*current)->allow_unverified_email;
    }
    // Tied to the issuer only: a new client id at the same issuer keeps allow_http but loses the
    // two fields above, while a new issuer loses all three. The request cannot turn it on.
    record.allow_http = *current && (*current)->allow_http && (*current)->issuer == issuer;
    auto r = store::store_set_sso(s, admin.network, record, admin.device.id, server.now_ms(), nullptr);
    if (!r) return refuse(server::answer_from_store_error(r.error()));
  }
  return sso_answer(server, admin.network);
}

}  // namespace quorvel::signin
