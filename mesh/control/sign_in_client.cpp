/*
 * Signs a device in with a ticket, either directly with a join key or through a code that a person
 * enters elsewhere. Both roads first check the control plane's ID and give the endpoint its
 * addresses, then send one request and pass the final answer through sign_in_answer. ticket_join
 * needs a single answer, while code_sign_in holds a connection open as code_road reads a prompt
 * and then the outcome from the same stream. Failures travel as SignInError, which keeps a refusal
 * by the control plane apart from other errors.
 */
#include "mesh/control/sign_in_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/timeout.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/endpoint_builder.hpp"
#include "mesh/rules/text.hpp"
#include "p2p/relay/relay_address.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

SignInError plain(Error error) { return SignInError{std::move(error), std::nullopt, false}; }

template <class T>
SignInResult<T> failed(Error error) {
  return unexpected<SignInError>(plain(std::move(error)));
}

// The control plane's address as the ticket gives it: its direct addresses,
// and its own relays with the network's, one text a relay. The control
// plane's addresses name a relay without its access key; the network's text
// of the same relay carries it, and takes its place.
proto::DeviceAddrs ticket_addresses(const proto::JoinTicket& ticket) {
  proto::DeviceAddrs out;
  out.direct = ticket.control_addrs.direct;
  auto address_of = [](const std::string& text) { return p2p::relay::split_relay_access_key(text).address; };
  // Looks for the ticket's first relay with the same address and an access key; without one the
  // text stays as it came.
  auto keyed = [&](const std::string& text) {
    const std::string address = address_of(text);
    for (const auto& relay : ticket.relays)
      if (address_of(relay) == address && p2p::relay::split_relay_access_key(relay).key) return relay;
    return text;
  };
  // The control plane's relays come first, and duplicates are found by address alone. With control
  // relay A and network relays "A with key" and B, the first pass adds "A with key", the second
  // skips it as known and adds B.
  for (const auto* list : {&ticket.control_addrs.relays, &ticket.relays}) {
    for (const auto& relay : *list) {
      const std::string text = keyed(relay);
      const bool known = std::any_of(out.relays.begin(), out.relays.end(),
                                     [&](const std::string& r) { return address_of(r) == address_of(text); });
      if (!known) out.relays.push_back(text);
    }
  }
  return out;
}

Task<proto::FrameResult<std::vector<std::uint8_t>>> read_answer(RecvStream& recv) {
  co_return co_await proto::read_frame(recv, proto::MAX_FRAME_LEN);
}

// One answer frame within `limit`: the answer, or the failure with the
// words of its place.
Task<SignInResult<proto::ControlAnswer>> next_answer(Clock& clock, RecvStream& recv, Duration limit,
                                                     std::string_view timeout_text, std::string_view words) {
  auto reading = read_answer(recv);
  // Two layers come back: the outer one is empty when the time ran out, the inner one holds the
  // frame or the read error. The limit covers the whole frame.
  auto body = co_await with_timeout(clock, limit, std::move(reading));
  if (!body) co_return failed<proto::ControlAnswer>(Error(std::string(timeout_text)));
  if (!*body) co_return failed<proto::ControlAnswer>(body->error().to_error().context(std::string(words)));
  auto answer = proto::decode_control_answer(**body);
  if (!answer) {
    // A decoding failure is wrapped as a FrameError so that it gets the same conversion and
    // context as a failed read.
    co_return failed<proto::ControlAnswer>(
        proto::FrameError(proto::FrameError::Codec{answer.error()}).to_error().context(std::string(words)));
  }
  co_return std::move(*answer);
}

}  // namespace

std::string trimmed_key(std::string_view key) { return std::string(rules::trim_space(key)); }

// Expects a key that is already trimmed, since a leading space makes the test fail. The bare
// prefix "qvl-" passes.
bool is_sign_in_key(std::string_view trimmed) { return trimmed.size() >= 4 && trimmed.starts_with("qvl-"); }

Duration person_wait(std::uint64_t expires_in_secs) {
  using namespace std::chrono;
  // The extra 30 seconds are taken off the maximum first, so neither the sum nor the cast below
  // can overflow. An expiry of 600 gives a wait of 630 seconds; one at or above this bound gives
  // Duration::max().
  const auto max_secs = static_cast<std::uint64_t>(duration_cast<seconds>(Duration::max()).count()) - 30;
  if (expires_in_secs >= max_secs) return Duration::max();
  return duration_cast<Duration>(seconds(expires_in_secs + 30));
}

// A refusal goes into the error twice, as text to show and as the ControlError itself, so a caller
// can tell it from a failed connection, where `refused` is empty.
SignInResult<Joined> sign_in_answer(proto::ControlAnswer answer) {
  if (auto* joined = std::get_if<proto::control_answer::Joined>(&answer)) return std::move(*joined);
  if (auto* error = proto::answer_error(answer)) {
    return unexpected<SignInError>(SignInError{control_refused(*error), *error, false});
  }
  return failed<Joined>(unexpected_response(answer));
}

Result<void> add_control_address(p2p::Endpoint& endpoint, const proto::JoinTicket& ticket) {
  // Checked before the endpoint is told anything, so a malformed ID leaves its addresses
  // untouched.
  if (!crypto::is_valid_public_key(ticket.control)) {
    return fail("invalid control plane ID: not an ed25519 public key");
  }
  tell_endpoint_addresses(endpoint, ticket.control, ticket_addresses(ticket));
  return {};
}

Task<Result<std::shared_ptr<p2p::Connection>>> connect_control(Clock& clock, p2p::Endpoint& endpoint,
                                                                const proto::JoinTicket& ticket, Duration limit) {
  auto added = add_control_address(endpoint, ticket);
  if (!added) co_return fail(std::move(added).error());
  // Passing the bare ID instead of the ticket picks the other overload, so this is no recursion.
  co_return co_await connect_control(clock, endpoint, ticket.control, limit);
}

Task<Result<proto::ControlAnswer>> control_request(Clock& clock, p2p::Endpoint& endpoint,
                                                   const proto::JoinTicket& ticket, proto::ControlRequest request,
                                                   Duration limit) {
  auto added = add_control_address(endpoint, ticket);
  if (!added) co_return fail(std::move(added).error());
  co_return co_await control_request(clock, endpoint, ticket.control, limit, std::move(request));
}

std::optional<Error> not_a_join_key(std::string_view ticket_key) {
  const std::string key = trimmed_key(ticket_key);
  // Needs its own exact match: this key does not begin with "qvl-", so the test below would let it
  // through.
  if (key == "qvm-email") {
    return Error(
        "this is a ticket for signing in with an email address: paste it into the sign-in pane of the app, with your "
        "address");
  }
  if (is_sign_in_key(key)) {
    return Error(fmt::format("this is a sign-in ticket for people: paste it into the sign-in pane of the app ({})",
                             proto::machine_tickets_text));
  }
  return std::nullopt;
}

Task<SignInResult<Joined>> ticket_join(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                           proto::DeviceInfo info, Duration limit, bool as_machine) {
  // Refused before any connection is made, so a key meant for signing in is never sent in a Join.
  if (auto refused = not_a_join_key(ticket.key)) co_return failed<Joined>(std::move(*refused));
  const std::string key = trimmed_key(ticket.key);
  proto::ControlRequest request{proto::control_protocol_version, proto::control_request::Join{key, std::move(info), as_machine}};
  auto answer = co_await control_request(clock, endpoint, ticket, std::move(request), limit);
  if (!answer) co_return failed<Joined>(std::move(answer).error());
  co_return sign_in_answer(std::move(*answer));
}

namespace {

// The connection is held by reference, so the caller must keep it alive until this task ends.
Task<SignInResult<Joined>> code_road(Clock& clock, p2p::Connection& conn, std::string key, proto::DeviceInfo info,
                                         ShowPrompt show, Duration limit) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return failed<Joined>(std::move(stream).error().context("opening stream"));
  proto::ControlRequest request{proto::control_protocol_version,
                                proto::control_request::Login{std::move(key), std::move(info)}};
  auto body = proto::encode_control_request(request);
  auto sent = co_await proto::write_frame(*stream->send, body);
  if (!sent) co_return failed<Joined>(sent.error().to_error());
  // Ends only the sending side; the prompt and the final answer still arrive on recv.
  auto finished = co_await stream->send->finish();
  if (!finished) co_return failed<Joined>(proto::closed_stream_error());
  auto first = co_await next_answer(clock, *stream->recv, limit, "timed out waiting for the control plane",
                                    "reading the sign-in prompt");
  if (!first) co_return unexpected<SignInError>(std::move(first).error());
  auto* prompt = std::get_if<proto::control_answer::LoginPrompt>(&*first);
  // Without a prompt the first answer is already the last: Joined succeeds at once, while a
  // refusal or another kind of answer fails.
  if (!prompt) co_return sign_in_answer(std::move(*first));
  if (show) show(*prompt);
  // From here a person sets the pace, so the prompt's own expiry replaces `limit`.
  auto last = co_await next_answer(clock, *stream->recv, person_wait(prompt->expires_in_secs),
                                   "the sign-in code expired", "waiting for sign-in");
  if (!last) co_return unexpected<SignInError>(std::move(last).error());
  co_return sign_in_answer(std::move(*last));
}

}  // namespace

Task<SignInResult<Joined>> code_sign_in(Clock& clock, p2p::Endpoint& endpoint, proto::JoinTicket ticket,
                                            proto::DeviceInfo info, ShowPrompt show, Duration limit) {
  auto conn = co_await connect_control(clock, endpoint, ticket, limit);
  if (!conn) co_return failed<Joined>(std::move(conn).error());
  auto key = trimmed_key(ticket.key);
  auto road = code_road(clock, **conn, std::move(key), std::move(info), std::move(show), limit);
  // Kept in a local so that the connection is closed after the road whether it succeeded or
  // failed.
  auto result = co_await std::move(road);
  (*conn)->close(0, "done");
  co_return result;
}

}  // namespace quorvel::mesh
