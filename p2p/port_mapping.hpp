#pragma once
// What the endpoint asks of a port mapper: a public address that the local
// router forwards to the endpoint's UDP port, while it does. The endpoint
// starts one with its socket's port once it is bound (portmap/ makes the
// real one, by UPnP IGD, NAT-PMP and PCP) and shows the mapped address
// among its own addresses, of the port-mapped kind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/watch.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p {

class PortMapping {
 public:
  virtual ~PortMapping() = default;
  // The mapped public address; nullopt while the router maps nothing. The
  // watch is closed once the mapping is stopped.
  virtual Watch<std::optional<SocketAddr>> external() = 0;
  // Removes the mapping; may block while the router answers.
  virtual void stop() = 0;
};

// Starts a mapping of `local_port` (the mapper's work runs beside the caller).
using PortMappingStarter = std::function<std::unique_ptr<PortMapping>(std::uint16_t local_port)>;

}  // namespace quorvel::p2p
