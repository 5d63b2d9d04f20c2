/*
 * Turns one ControlServer into what a router can serve. Stored email and SSO settings become
 * sign-in options, those options and the connection map are installed on the server, and a handler
 * for each protocol name is added to a router. The options are read first because installing
 * consumes them. Registration touches only the router it is given, so it can be repeated for
 * further routers over the same server and update object.
 */
#include "control/cli/served_services.hpp"

#include "control/cli/protocol_names.hpp"
#include "control/services/console_views.hpp"
#include "control/services/dns_server.hpp"
#include "control/services/https_server.hpp"
#include "control/services/map_service.hpp"
#include "control/services/network_server.hpp"
#include "control/services/subnet_server.hpp"
#include "control/signed/trust_server.hpp"
#include "control/signin/console_server.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/sso.hpp"

namespace quorvel::control {

store::StoreResult<signin::SignInOptions> stored_sign_in_options(const server::ControlServer& server) {
  // Held until the return, so both settings are read under one hold of the lock.
  auto locked = server.lock_store();
  signin::SignInOptions options;
  auto mail = store::store_email_config(locked);
  if (!mail) return unexpected<store::StoreError>(std::move(mail).error());
  // Needs a stored email config without a mail server: with nothing stored, has_value() is false
  // and codes are not logged.
  options.log_codes = mail->has_value() && !(*mail)->smtp;
  auto http = store::store_any_sso_allows_http(locked);
  if (!http) return unexpected<store::StoreError>(std::move(http).error());
  options.insecure_http = *http;
  return options;
}

void install_server_hooks(const server::ControlServer& server, signin::SignInOptions options) {
  signin::install_sign_in(server, std::move(options));
  services::install_connection_map(server);
}

void register_services(p2p::Router& router, const server::ControlServer& server,
                       const std::shared_ptr<updates::UpdateServer>& update) {
  router.add(std::string(served_protocols.control), std::make_shared<server::ControlServer>(server));
  router.add(std::string(served_protocols.console),
             std::make_shared<signin::ConsoleServer>(server, services::console_views(*update)));
  // Shared with the caller instead of made here, so routers given the same pointer serve through
  // one UpdateServer, which the console views above also use.
  router.add(std::string(served_protocols.update), update);
  router.add(std::string(served_protocols.network), std::make_shared<services::NetworkServer>(server));
  router.add(std::string(served_protocols.dns), std::make_shared<services::DnsServer>(server));
  router.add(std::string(served_protocols.trust), std::make_shared<signed_rules::TrustServer>(server));
  router.add(std::string(served_protocols.subnet), std::make_shared<services::SubnetServer>(server));
  router.add(std::string(served_protocols.https), std::make_shared<services::HttpsServer>(server));
}

}  // namespace quorvel::control
