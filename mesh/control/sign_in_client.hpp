#pragma once
// Bringing a device into a network from a ticket, over quorvel/control/4:
//
//   a join key                      Join                    -> Joined
//   a sign-in key ("qvl-..."), code Login                   -> LoginPrompt, then Joined
//   the same, in the browser        LoginBrowser            -> LoginOpen, browser return, Joined
//
// Each road ends in sign_in_answer, which takes a Joined answer and turns an
// Error answer into a failure that keeps the control plane's ControlError;
// the caller completes the join with join_network (mesh/control/join_network.hpp).
// Connecting and every wait for an answer has the time limit of 20 seconds,
// except the two waits for a person (the prompt's and the page's expiry plus
// 30 seconds).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "mesh/control/control_client.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view no_browser_sign_in_text =
    "the control plane cannot sign people in through the browser; sign in with a code";

using Joined = proto::control_answer::Joined;

// Why a road failed. `refused` holds the control plane's refusal when it
// answered Error; `no_browser` marks the failure that sends the browser road
// to the code road.
struct SignInError {
  Error error;
  std::optional<proto::ControlError> refused;
  bool no_browser = false;
  std::string text() const { return error.text(); }
};

template <class T>
using SignInResult = expected<T, SignInError>;

// The ticket's key without Unicode white space around it.
std::string trimmed_key(std::string_view key);
// Whether the key takes the browser road: at least 4 bytes, beginning "qvl-".
bool is_sign_in_key(std::string_view trimmed);

// The Joined answer; an Error answer fails with ControlRefused and keeps the
// refusal; any other answer fails with "unexpected response: ...".
SignInResult<Joined> sign_in_answer(proto::ControlAnswer answer);

// Checks the control plane's id and tells the endpoint how to reach it: the
// ticket's direct addresses, and its relays (the control plane's own, then
// the network's) with the first that reads as the control plane's home relay.
Result<void> add_control_address(p2p::Endpoint& endpoint, const proto::JoinTicket& ticket);
// add_control_address, then connect_control by the ticket's id.
Task<Result<std::shared_ptr<p2p::Connection>>> connect_control(Clock& clock, p2p::Endpoint& endpoint,
                                                                const proto::JoinTicket& ticket,
                                                                Duration limit = control_answer_wait);

// add_control_address, then control_request by the ticket's id (`limit`
// bounds the connecting).
Task<Result<proto::ControlAnswer>> control_request(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::JoinTicket& ticket, proto::ControlRequest request,
                                                   Duration limit = control_answer_wait);

// The refusal of a ticket whose key is for signing in, not for joining,
// which ticket_join gives before it reaches the control plane.
std::optional<Error> not_a_join_key(std::string_view ticket_key);

// `as_machine`: the control plane refuses a key for a person's device
// instead of enrolling a client, and spends nothing.
Task<SignInResult<Joined>> ticket_join(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                           proto::DeviceInfo info, Duration limit = control_answer_wait,
                                           bool as_machine = false);

// The code road: `show` gets the prompt (the address to open and the code).
using ShowPrompt = std::function<void(const proto::control_answer::LoginPrompt&)>;
Task<SignInResult<Joined>> code_sign_in(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                            proto::DeviceInfo info, ShowPrompt show,
                                            Duration limit = control_answer_wait);

// The wait for a person: expires_in_secs plus 30 seconds, saturated.
Duration person_wait(std::uint64_t expires_in_secs);

}  // namespace quorvel::mesh
