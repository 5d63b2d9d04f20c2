#pragma once
// Building a program's endpoint from its settings: which relays it uses, the
// in-memory address book the program fills while it runs, and the bind.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/node.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// Addresses of other endpoints learned by other means than the endpoint
// itself (the control plane's, those a network map names). Shared between
// the endpoint's builder and the program; direct addresses and the first
// relay (the device's home relay) reach the bound endpoint at once.
class MemoryLookup {
 public:
  static constexpr std::string_view provenance = "memory_lookup";

  void add(const p2p::EndpointId& id, proto::DeviceAddrs addrs);
  std::optional<proto::DeviceAddrs> get(const p2p::EndpointId& id) const;
  // Hands everything known so far, and everything added later, to `endpoint`.
  void attach(const std::shared_ptr<p2p::Endpoint>& endpoint);

 private:
  mutable std::mutex mutex_;
  std::map<p2p::EndpointId, proto::DeviceAddrs> map_;
  std::weak_ptr<p2p::Endpoint> endpoint_;
};

// Tells `endpoint` how to reach `id`: its direct addresses, and the relays
// of its relay texts that read, the first to try first, each with the
// access key written after "#" when that key is usable.
void tell_endpoint_addresses(p2p::Endpoint& endpoint, const p2p::EndpointId& id, const proto::DeviceAddrs& addrs);

struct EndpointSettings {
  std::vector<std::string> protocols;
  std::optional<p2p::ControlAddress> control;
  std::vector<std::string> relays;    // the network's own relay texts
  std::vector<std::string> fallback;  // stand-ins while the own relays do not answer
  p2p::SecretKey secret_key;
  bool own_relays_only = false;
  // Socket, connection and relay-trust settings; its relay list is replaced,
  // and without a resolver of its own it gets the keeping resolver.
  p2p::EndpointOptions options = {};
  p2p::FollowTiming follow = {};  // of the move to the fallback relays and back
  // Asks the local router for a public port (UPnP, NAT-PMP, PCP) unless the
  // options bring a port mapper of their own.
  bool port_mapping = true;
};

struct Node {
  std::shared_ptr<const std::vector<std::string>> relays;  // URLs in use
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<MemoryLookup> memory_lookup;
};

p2p::RelayModeByte relay_mode_byte(bool has_relays, bool has_fallback, bool own_relays_only);


// Errors: a relay text's (before anything is bound), "binding endpoint: "
// and the cause.
Task<Result<Node>> build_endpoint(boost::asio::any_io_executor executor, EndpointSettings settings);

}  // namespace quorvel::mesh
