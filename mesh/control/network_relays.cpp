/*
 * Reads and changes the network's relay list on the control plane, and tries a relay from this
 * computer before setting it. set_network_relay runs probe_relay first and goes on to
 * get_or_set_relays after a success, so a relay that cannot be reached from here leaves the list
 * as it was.
 */
#include "mesh/control/network_relays.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/code_points.hpp"
#include "base/timeout.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/endpoint_builder.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/client.hpp"

namespace quorvel::mesh {

namespace {

// Whether a probe endpoint of its own, with a fresh key and `text` as its
// only relay, gets into that relay within the limit.
Task<Result<void>> probe_relay(std::string text, RelayProbeSettings probe) {
  // Parsed first, so a malformed address fails before a key is drawn or an endpoint bound. The
  // parsed form is kept for the error texts below.
  auto settings = p2p::relay::collect_relays({text});
  if (!settings) co_return fail(std::move(settings).error());
  const p2p::relay::RelaySetting relay = settings->front();
  auto executor = co_await boost::asio::this_coro::executor;
  auto key = crypto::SecretKey::try_generate();
  if (!key) co_return fail(std::move(key).error());
  auto bound = p2p::endpoint_with_relays(executor, {}, {text}, std::move(*key), probe.options);
  if (!bound) co_return fail(endpoint_error(bound.error()));
  std::shared_ptr<p2p::Endpoint> endpoint = std::move(*bound);
  auto reaching = p2p::home_relay_reached(endpoint);
  auto reached = co_await with_timeout(*probe.clock, relay_probe_limit, std::move(reaching));
  // Taken before the endpoint is closed, while it still describes the attempt. The close then runs
  // on success and failure alike, ahead of every return below.
  const auto failure = endpoint->last_relay_failure();
  auto closing = p2p::close_endpoint_on_exit(endpoint, probe_close_limit);
  co_await std::move(closing);
  // Two layers: the outer one fails when the time ran out, the inner one when the attempt itself
  // failed.
  if (reached && *reached) co_return Result<void>{};
  // A name that was not found is no fault of the relay or its key.
  if (const auto* not_found = failure ? failure->detail<p2p::relay::NameNotFound>() : nullptr)
    co_return fail(fmt::format("relay {} cannot be looked up (waited {}s): {}", relay.url, relay_probe_limit.count(),
                               not_found->lookup));
  // The relay's silence does not tell a dead relay from a refused key, so the text names both
  // chances, worded by whether the address carried a key.
  const std::string_view reason =
      relay.access_key ? "does not answer, or does not take that key" : "does not answer, or wants a key";
  co_return fail(fmt::format("relay {} {} (waited {}s)", relay.url, reason, relay_probe_limit.count()));
}

}  // namespace

Task<Result<proto::NetworkRelays>> get_or_set_relays(const RulesClient& client,
                                                     std::optional<proto::control_request::SetRelays> set) {
  proto::ControlRequest request;
  if (set) {
    request.request = std::move(*set);
  } else {
    request.request = proto::control_request::Relays{};
  }
  auto asking = ask_control(client, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  auto relays = answer_as<proto::control_answer::Relays>(std::move(*answer));
  if (!relays) co_return fail(std::move(relays).error());
  co_return std::move(relays->relays);
}

Task<Result<std::string>> set_network_relay(const RulesClient& client, std::string text, bool fallback, bool anyway,
                                            RelayProbeSettings probe) {
  // The probe gets the text without its surrounding spaces, while the control plane gets it as
  // typed.
  const std::string as_typed = text;
  std::string trimmed(trim_space(as_typed));
  auto proving = probe_relay(std::move(trimmed), probe);
  auto proved = co_await std::move(proving);
  // This return comes before anyway is looked at, so that flag does not get a relay past a failed
  // probe.
  if (!proved) co_return fail(std::move(proved).error().context(std::string(relay_unusable_text)));

  // A copy, so the connect limit set for this request does not change the caller's client.
  RulesClient asking = client;
  asking.limit = set_relay_connect_limit;
  proto::control_request::SetRelays set;
  set.relays = {as_typed};
  set.fallback = fallback;
  set.anyway = anyway;
  auto saving = get_or_set_relays(asking, std::move(set));
  auto saved = co_await std::move(saving);
  if (!saved) co_return fail(std::move(saved).error());
  co_return std::string(relay_saved_text);
}

}  // namespace quorvel::mesh
