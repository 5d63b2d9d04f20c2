#pragma once
// A program's node: its endpoint, with what the program knows of how to
// reach its network. With a membership the endpoint uses the network's own
// relays (the fallback relays standing by unless post-quantum-only routing
// is on) and knows the control plane's addresses; without one it uses the
// default relays.

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/endpoint_builder.hpp"
#include "mesh/membership.hpp"

namespace quorvel::mesh {

// A node whose endpoint uses exactly `relays` (none: the default relays),
// with no control plane and no fallback.
Task<Result<Node>> node_with_relays(boost::asio::any_io_executor executor, std::vector<std::string> protocols,
                                    std::vector<std::string> relays, p2p::SecretKey key,
                                    p2p::EndpointOptions options = {});

// Own relays only follows the process's post-quantum-only state once it is
// known, the membership's own_routes before. Errors: the control plane id's
// ("empty endpoint id", "invalid endpoint id ..."), build_endpoint's.
Task<Result<Node>> node_main(boost::asio::any_io_executor executor, std::vector<std::string> protocols,
                             p2p::SecretKey key, const Membership* membership, p2p::EndpointOptions options = {});

}  // namespace quorvel::mesh
