#pragma once
// What sign-in keeps in the control server's state: the pending e-mail
// codes and the one HTTP client for identity providers, made on first use.
// Also the steps the flows share.

#include <memory>
#include <mutex>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "control/signin/provider.hpp"
#include "control/signin/sign_in_codes.hpp"
#include "control/signin/sign_in_options.hpp"
#include "control/store/devices.hpp"

namespace quorvel::signin {

struct SignInState {
  Codes codes;
  std::mutex client_mutex;
  std::shared_ptr<WebClient> client;
};

SignInState& sign_in_state(const server::ControlServer& server);

// The shared client; "starting the HTTP client" when it cannot be made.
Result<std::shared_ptr<WebClient>> web_client(const server::ControlServer& server, const SignInOptions& options);

// The answer after an enrolment: the network, the device with its live
// presence, and the network's relays.
server::Answered joined_answer(const server::ControlServer& server, const store::StoredDevice& device);

inline server::ControlError too_many_requests() {
  return {proto::ControlErrorCode::Busy, std::string(server::busy_message)};
}

}  // namespace quorvel::signin
