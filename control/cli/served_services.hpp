#pragma once
// The services behind the control plane's endpoint, as `run` starts them:
// the server's hooks (sign-in as the stored settings ask, the connection
// map) and the eight services registered with a router in a fixed order.
// The relay doors register the same services on their own routers.

#include <memory>

#include "control/server/control_server.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/updates/update_server.hpp"
#include "p2p/router.hpp"

namespace quorvel::control {

// Codes are printed where `email set --log-codes` left no mail server, and a
// plain-HTTP issuer is usable where `sso set --insecure-http` allowed it.
store::StoreResult<signin::SignInOptions> stored_sign_in_options(const server::ControlServer& server);

// Sign-in with `options` and the connection map.
void install_server_hooks(const server::ControlServer& server, signin::SignInOptions options);

// The services by protocol name; the first registration of a name wins, so
// a handler registered before these stands in for the server's own.
void register_services(p2p::Router& router, const server::ControlServer& server,
                       const std::shared_ptr<updates::UpdateServer>& update);

}  // namespace quorvel::control
