/*
 * Finds sign-in's part of the server state, makes the identity-provider HTTP client on first use,
 * and builds the answer that ends an enrolment; the client is shared by every later caller,
 * whatever options it passes.
 */
#include "control/signin/sign_in_state.hpp"

#include "control/server/families.hpp"

namespace quorvel::signin {

SignInState& sign_in_state(const server::ControlServer& server) { return *server.part<SignInState>(); }

Result<std::shared_ptr<WebClient>> web_client(const server::ControlServer& server, const SignInOptions& options) {
  SignInState& state = sign_in_state(server);
  // Held while the client is made, so two first callers cannot build two; a failure stores nothing
  // and the next call tries again.
  std::lock_guard lock(state.client_mutex);
  if (!state.client) {
    WebClientOptions web = options.web;
    web.insecure_http = options.insecure_http;
    auto made = WebClient::make(std::move(web));
    if (!made) return fail(std::move(made).error());
    state.client = std::move(*made);
  }
  return state.client;
}

server::Answered joined_answer(const server::ControlServer& server, const store::StoredDevice& device) {
  auto relays = server::relays_for_network(server, device.network);
  if (!relays) return server::refuse(std::move(relays).error());
  proto::control_answer::Joined joined;
  joined.network = device.network;
  joined.device = server::with_presence(server, device.device);
  joined.relays = std::move(relays->relays);
  joined.fallback = std::move(relays->fallback);
  return proto::ControlAnswer{std::move(joined)};
}

}  // namespace quorvel::signin
