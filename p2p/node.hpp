#pragma once
// A running node's relays: moving an endpoint between sets of relays, the
// process-wide post-quantum-only routing state, the task that moves an
// endpoint to the fallback relays when the network's own relays stop
// answering (and back), and the bounded close at exit.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relays.hpp"
#include "proto/member.hpp"

namespace quorvel::p2p {

inline constexpr std::string_view net_log_target = "quorvel_mesh::net";
inline constexpr std::string_view no_own_relay_warning =
    "post-quantum-only routing is on, but the network has no relay of its own (quorvel-relay): devices connect only "
    "directly, which fails behind many firewalls; an admin adds one with Use own relay on the Relays tab of the app";

// Binds an endpoint that uses exactly these relays (texts as networks write
// them; an empty list is the default relays). Errors: the first bad text's.
Result<std::shared_ptr<Endpoint>> endpoint_with_relays(boost::asio::any_io_executor executor,
                                                       std::vector<std::string> protocols,
                                                       const std::vector<std::string>& relays, SecretKey key,
                                                       EndpointOptions options = {});

// Whether the endpoint's home relay now is one of these, by the URL's text.
bool uses_one_of_relays(const Endpoint& endpoint, std::span<const relay::RelaySetting> relays);

// Inserts every entry of `to`, then removes each entry of `from` whose URL
// is not in `to`: the endpoint never runs with neither set.
void switch_relays(Endpoint& endpoint, const std::vector<relay::RelaySetting>& from,
                   const std::vector<relay::RelaySetting>& to);

// Waits until the endpoint publishes a home relay (a relay of its list let
// it in); false when the endpoint closes first. The caller bounds the wait.
Task<bool> home_relay_reached(std::shared_ptr<Endpoint> endpoint);

// Closes the endpoint, waiting at most `limit`; past it the endpoint is
// left to finish on its own (and kept alive for that) and this returns.
Task<void> close_endpoint_on_exit(std::shared_ptr<Endpoint> endpoint,
                                  std::chrono::milliseconds limit = std::chrono::seconds(2));

// Process-wide states: pq-only 0 unknown, 1 off, 2 on; no-own-relay 0
// unknown, 1 the last endpoint has relays, 2 it was built with none.
std::uint8_t pq_only_state();
std::uint8_t no_own_relay_state();
void set_pq_only(bool on);
void forget_pq_only();  // the device left its network
void note_relay_mode(std::uint8_t mode);

struct FollowTiming {
  std::chrono::milliseconds check_interval{30'000};
  std::chrono::milliseconds grace{60'000};
  std::chrono::milliseconds probe_limit{10'000};
  unsigned answers_needed = 2;
};

// Whether a fresh relay client (a new random key) gets into `relay` within
// `limit`; it resolves the relay's host through `resolver` (none: the
// system's).
using RelayProbe = std::function<Task<bool>(relay::RelaySetting relay, std::chrono::milliseconds limit)>;
RelayProbe default_relay_probe(boost::asio::any_io_executor executor, std::optional<std::string> ca_file = {},
                               std::shared_ptr<ResolverHandle> resolver = {});

struct ControlAddress {
  EndpointId id;
  proto::DeviceAddrs addrs;
};

// Runs beside an endpoint that starts on the network's own relays with
// fallback relays standing by; ends at the first check after the endpoint
// closed.
Task<void> follow_own_relays(std::shared_ptr<Endpoint> endpoint, RelayMap own, RelayMap fallback,
                             std::optional<ControlAddress> control, RelayProbe probe, FollowTiming timing = {});

}  // namespace quorvel::p2p
