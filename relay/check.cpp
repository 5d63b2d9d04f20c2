#include "relay/check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "base/code_points.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Address discovery is asked once the device is in, for at most this long
// within what is left of the wait: a device asks it beside its connection,
// and a check should not outlast the wait by more than a moment.
constexpr std::chrono::milliseconds discovery_limit{2000};
constexpr std::chrono::milliseconds retry_pause{500};

Task<Result<bool>> check_relay(std::chrono::seconds wait, std::string relay_text,
                               p2p::relay::RelayClientOptions options) {
  const std::string trimmed(trim_space(relay_text));
  auto relays = p2p::relay::collect_relays({trimmed});
  if (!relays) co_return fail(std::move(relays).error());
  const auto split = p2p::relay::split_relay_access_key(trimmed);
  auto generated = crypto::SecretKey::try_generate();  // never written anywhere
  if (!generated) co_return fail(std::move(generated).error());
  const auto key = std::move(*generated);

  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + wait;
  std::shared_ptr<p2p::relay::RelayClient> client;
  std::optional<std::string> lookup_failed;  // the last try's, when its name was not found
  while (!client) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    auto attempt = options;
    attempt.connect_timeout = left;
    auto connected = co_await p2p::relay::RelayClient::connect(ex, relays->front(), key, attempt);
    if (connected) {
      client = std::move(*connected);
      break;
    }
    // Waiting longer would not make the certificate trusted.
    if (const auto* untrusted = connected.error().detail<p2p::relay::UntrustedCertificate>())
      co_return fail(fmt::format("relay {} has a certificate that this computer does not trust: {}", split.address,
                                 untrusted->reason));
    const auto* not_found = connected.error().detail<p2p::relay::NameNotFound>();
    lookup_failed = not_found ? std::optional(not_found->lookup) : std::nullopt;
    // Like a device, try again until the wait is over: a relay that is
    // starting, or a refusal, looks the same from here.
    asio::steady_timer pause(ex);
    pause.expires_at(std::min(deadline, Clock::now() + retry_pause));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!client && lookup_failed)
    co_return fail(fmt::format("relay {} cannot be looked up (waited {}s): {}", split.address, wait.count(),
                               *lookup_failed));
  if (!client) {
    co_return fail(fmt::format("relay {} {} (waited {}s)", split.address,
                               split.key ? "does not answer, or does not take that key"
                                         : "does not answer, or wants a key",
                               wait.count()));
  }
  auto seen = co_await client->discover_address(discovery_limit);
  client->close();
  co_return seen.has_value();
}

}  // namespace quorvel::relay
