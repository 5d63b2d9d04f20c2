#pragma once
// "Check the connection" of the machines page: how this computer reaches a
// machine (directly or through a relay, by which local interface) and how
// each side's internet traffic leaves it, another VPN included. One
// connection to the machine's agent is made for the check and closed with 0
// "done" at its end.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/halves.hpp"
#include "p2p/endpoint.hpp"
#include "proto/agent.hpp"

namespace quorvel::mesh::trust {

inline constexpr std::chrono::seconds connection_check_reach_limit{20};
// How long the check lets a new connection find its ways before it looks.
inline constexpr std::chrono::seconds connection_check_settle_limit{5};

struct ConnectionCheck {
  // The connection's paths, sorted as connection_paths sorts them.
  std::vector<ConnectionPath> paths;
  // The interface this computer's internet traffic leaves by, and what kind
  // of adapter it is; none when no way was found.
  std::optional<proto::Adapter> here;
  // The same as the machine told it; none when it did not.
  std::optional<proto::Adapter> there;
};

// Only reaching the machine's agent fails the check (with its error); every
// later step leaves its part of the result empty.
Task<Result<ConnectionCheck>> check_connection_ways(std::shared_ptr<p2p::Endpoint> endpoint,
                                                    p2p::EndpointId machine);

}  // namespace quorvel::mesh::trust
