#pragma once
// The parts that carry this computer's private network in quorvel-network:
// the running network (its own endpoint, the rules follower, the packet
// engine and the control-plane watch), joining as a device of its own, the
// wait while the control plane does not know the service, and the kept map.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "network/network_parts.hpp"

namespace quorvel::network {

std::shared_ptr<NetworkParts> service_network_parts(boost::asio::io_context& io);

}  // namespace quorvel::network
