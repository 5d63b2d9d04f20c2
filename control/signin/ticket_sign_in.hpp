#pragma once
// The first phase that both OpenID Connect flows share: the request limits,
// the sign-in ticket ("qvl-" and a network's id), the network's company
// sign-in settings and its provider's metadata.

#include <optional>
#include <string>
#include <string_view>

#include "base/semaphore.hpp"
#include "control/server/caller.hpp"
#include "control/signin/provider.hpp"
#include "control/signin/sign_in_options.hpp"
#include "control/store/sso.hpp"

namespace quorvel::signin {

inline constexpr std::string_view sign_in_ticket_prefix = "qvl-";
inline constexpr std::string_view email_sign_in_ticket = "qvm-email";

struct TicketSignIn {
  // A stranger's place among the sign-ins in progress, until the flow ends.
  std::optional<Semaphore::Permit> permit;
  std::string network;
  std::string name;
  store::SsoRecord record;
  std::shared_ptr<WebClient> client;
  Provider provider;
};

Task<server::Refusable<TicketSignIn>> start_ticket_sign_in(server::ControlServer server, server::EndpointId peer,
                                                           std::string ticket, SignInOptions options);

// Logs "sign-in: {error}" as a warning and gives the refusal with that text.
server::ControlError log_sign_in_error(std::string_view network, const Error& error);

}  // namespace quorvel::signin
