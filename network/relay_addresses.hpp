#pragma once
// The addresses that must stay outside the tunnel. Traffic to the network's
// relays, and the peer connection to the machine that serves as exit, carry
// the tunnel itself: routed into it, they would loop. Two computations:
//
//   relay addresses   one task per engine resolves every relay's host (all at
//                     once, a pass), publishes the sorted list, and resolves
//                     again after 10 minutes, or after 5 s (15 s after the
//                     first minute) while some host has no address; during
//                     the first minute a partial list is held back
//   keep-outside      the relays' addresses, then the exit machine's direct
//                     addresses as the endpoint knows them; only usable ones,
//                     each once, at most 64, sorted
//
// A host that fails keeps what an earlier pass found.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/resolver.hpp"
#include "proto/ip_addr.hpp"
#include "proto/member.hpp"

namespace quorvel::network {

// None until the first publication; a published list may be empty.
using RelayAddresses = std::optional<std::vector<proto::IpAddr>>;

inline constexpr auto relay_first_minute = std::chrono::seconds(60);
inline constexpr auto relay_retry_early = std::chrono::seconds(5);
inline constexpr auto relay_retry_late = std::chrono::seconds(15);
inline constexpr auto relay_refresh = std::chrono::seconds(600);
inline constexpr auto relay_lookup_limit = std::chrono::seconds(5);
inline constexpr std::size_t max_keep_outside = 64;

// Not 0.0.0.0, 127/8 or 224/4; not ::, ::1 or ff00::/8.
bool usable_address(const proto::IpAddr& ip);

// One host as a relay address writes it (IPv6 literals may keep their
// brackets): a literal is its own answer; a name is asked for both families,
// and fails only when both lookups fail.
Task<Result<std::vector<proto::IpAddr>>> resolve_relay_host(std::string host, p2p::ResolverHandle& resolver);

// The relay-address task over the relays' hosts (empty ones are skipped).
Task<void> keep_relay_addresses(std::vector<std::string> hosts, Watch<RelayAddresses> published,
                                std::shared_ptr<p2p::ResolverHandle> resolver);

// The addresses to keep outside the tunnel while an exit is used.
std::vector<proto::IpAddr> find_keep_outside_addresses(const std::vector<proto::IpAddr>& relays,
                                                       const std::optional<proto::EndpointId>& exit_machine,
                                                       const p2p::Endpoint& endpoint);

}  // namespace quorvel::network
