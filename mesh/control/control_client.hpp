#pragma once
// One question to the control plane on quorvel/control/4, one connection a
// question:
//
//   device -> control   frame: version 4 (varint), ControlRequest     then the device finishes its side
//   control -> device   frame: ControlAnswer (at most 16 MiB)
//   device              closes the connection with code 0, "done", whatever came
//
// The time limit given with a call bounds the making of the connection only;
// a caller that must not wait longer for the answer bounds the whole call.
// An Error answer never reaches a caller as an answer: it becomes the error
// ControlRefused, whose text is the server's message alone.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view control_protocol_name = "quorvel/control/4";
// The time limit of page actions, sign-in and the network link's connection.
inline constexpr auto control_answer_wait = std::chrono::seconds(20);
// A long-lived watch pings at least this often: a connection without
// traffic is ended by both sides after 30 s, and a control plane that is
// gone is known from what the network or the relay answers a ping (p2p's
// lost-peer watch), within this and three seconds.
inline constexpr auto watch_keep_alive = std::chrono::seconds(5);

inline constexpr std::string_view only_from_control_text =
    "a recovery code was used, and only the control plane can bring that version of the rules";

// The control plane's refusal (an Error answer), with its code for callers
// that act on the reason.
struct ControlRefused final : ErrorDetail {
  explicit ControlRefused(proto::ControlError e) : error(std::move(e)) {}
  proto::ControlError error;
  // "ControlRefused(ControlError { code: ..., message: "..." })"
  std::string debug() const override;
};

// Versions from the control plane that do not verify against what this
// device holds (the rules client marks its error with it).
struct WrongRules final : ErrorDetail {
  std::string debug() const override { return "Wrong"; }
};

// The error of an Error answer: its text is the message alone.
Error control_refused(proto::ControlError error);
// The refusal an error carries, or null.
const proto::ControlError* control_refusal(const Error& error);
// only_from_control_text, as an error.
Error only_from_control();
// The same error, marked as rules that do not verify.
Error wrong_rules(Error error);
bool is_wrong_rules(const Error& error);

// "unexpected response: " and the answer's debugging form.
Error unexpected_response(const proto::ControlAnswer& answer);

// The answer when it is of variant T, else unexpected_response.
template <class T>
Result<T> answer_as(proto::ControlAnswer answer) {
  if (auto* wanted = std::get_if<T>(&answer)) return std::move(*wanted);
  return fail(unexpected_response(answer));
}

// A connection to the control plane, which the endpoint must already know
// how to reach. Errors: "connecting to the control plane {id}: {cause}",
// "timed out connecting to the control plane {id}".
Task<Result<std::shared_ptr<p2p::Connection>>> connect_control(Clock& clock, p2p::Endpoint& endpoint,
                                                                const proto::EndpointId& control, Duration limit);

// One request and its answer (never an Error answer: that is ControlRefused).
// Errors beside connect_control's: "opening stream: {cause}", the frame's,
// "reading control response: {cause}".
Task<Result<proto::ControlAnswer>> control_request(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::EndpointId& control, Duration limit,
                                                   proto::ControlRequest request);
// The same for a request of the current protocol version.
Task<Result<proto::ControlAnswer>> control_request(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::EndpointId& control, Duration limit,
                                                   proto::ControlRequestKind request);

// Changes the settings the control plane keeps outside the signed rules and
// gives them as it now keeps them. Fails with "the control plane is too old
// ..." when its answer shows that it did not know a part of the change.
Task<Result<proto::NetworkSettings>> send_settings(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::EndpointId& control, Duration limit,
                                                   proto::control_request::ChangeSettings change);
// The check of send_settings on an answer, for tests and other roads.
Result<proto::NetworkSettings> settings_taken(const proto::control_request::ChangeSettings& change,
                                              const proto::control_answer::Settings& answer);

}  // namespace quorvel::mesh
