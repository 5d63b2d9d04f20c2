/*
 * Takes a sign-in from the raw ticket to a discovered provider, with the cheapest refusals first.
 * The request limits come before the ticket is parsed, the store is read next, and the network is
 * used last. What each step finds is gathered in one TicketSignIn, which the calling flow then
 * owns. The parameters are taken by value because the coroutine still needs them after it
 * suspends.
 */
#include "control/signin/ticket_sign_in.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "control/signin/sign_in_state.hpp"
#include "control/store/networks.hpp"

namespace quorvel::signin {

using proto::ControlErrorCode;
using server::refuse;

// The network goes into the log line only; the refusal carries just the error's text.
server::ControlError log_sign_in_error(std::string_view network, const Error& error) {
  static const Logger log = log_for("quorvel_control");
  log.warn("sign-in: {} network={}", error.text(), network);
  return {ControlErrorCode::Invalid, error.text()};
}

Task<server::Refusable<TicketSignIn>> start_ticket_sign_in(server::ControlServer server, server::EndpointId peer,
                                                           std::string ticket, SignInOptions options) {
  const bool is_device = server::device_exists(server, peer);
  if (!server.limits().sign_ins.allow(peer, is_device, server.clock().steady_now()))
    co_return refuse(too_many_requests());
  TicketSignIn start;
  // Only strangers take a place in the semaphore. The permit lives in start, so an early refusal
  // gives it back and success hands it to the caller.
  if (!is_device) {
    start.permit = server.limits().waiting->try_acquire();
    if (!start.permit) co_return refuse(too_many_requests());
  }
  const std::string_view t = trim(ticket);
  if (t.size() < sign_in_ticket_prefix.size() || !t.starts_with(sign_in_ticket_prefix))
    co_return refuse(ControlErrorCode::InvalidKey, "not a sign-in ticket");
  start.network = std::string(t.substr(sign_in_ticket_prefix.size()));
  {
    // This block ends before the first co_await, so the store is not locked while a provider is
    // slow to answer.
    auto s = server.lock_store();
    auto name = store::store_network_name(s, start.network);
    if (!name) co_return refuse(server::answer_from_store_error(name.error()));
    // Two layers: the outer result is a store failure, the inner optional is empty for an id that
    // no network has.
    if (!*name) co_return refuse(ControlErrorCode::InvalidKey, "unknown network");
    start.name = std::move(**name);
    auto record = store::store_sso(s, start.network);
    if (!record) co_return refuse(server::answer_from_store_error(record.error()));
    if (!*record)
      co_return refuse(ControlErrorCode::Invalid,
                       fmt::format("sign-in is not set up for {}; ask for an invite", start.name));
    start.record = std::move(**record);
  }
  auto client = web_client(server, options);
  if (!client) co_return refuse(log_sign_in_error(start.network, client.error()));
  start.client = std::move(*client);
  auto provider = co_await oidc_discover(start.client, start.record);
  if (!provider) co_return refuse(log_sign_in_error(start.network, provider.error()));
  start.provider = std::move(*provider);
  co_return std::move(start);
}

}  // namespace quorvel::signin
