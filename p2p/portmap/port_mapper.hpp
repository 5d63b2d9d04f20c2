#pragma once
// Asks the local router to forward a public UDP port to the endpoint's
// socket, so that peers outside the NAT can reach it directly. UPnP IGD,
// NAT-PMP and PCP are tried in turn; the first that grants a mapping is kept
// alive until stop(), which removes it again.
//
// The protocol libraries block, so the mapper runs on a thread of its own
// and publishes its result through a Watch that any task can wait on.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/watch.hpp"
#include "p2p/port_mapping.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::p2p::portmap {

enum class MapProtocol { upnp, natpmp, pcp };
const char* protocol_name(MapProtocol protocol);

struct Mapping {
  MapProtocol protocol = MapProtocol::upnp;
  SocketAddr external;             // the public address peers reach
  std::chrono::seconds lifetime{0};  // as granted by the router
  std::array<std::uint8_t, 12> nonce{};  // PCP's mapping nonce, kept for renewal and removal
  bool operator==(const Mapping&) const = default;
};

struct PortMapperOptions {
  std::vector<MapProtocol> protocols{MapProtocol::upnp, MapProtocol::natpmp, MapProtocol::pcp};
  std::chrono::seconds lifetime{7200};  // asked for; routers may grant less
  // How long one protocol may take to answer before the next is tried.
  std::chrono::milliseconds attempt_timeout{2000};
  // How long to wait before trying again when no protocol granted a mapping.
  std::chrono::seconds retry_interval{60};
};

// One attempt of one protocol, without the thread around it; a mapping or
// the reason there is none.
// `previous` (a mapping of the same protocol) is renewed when given.
Result<Mapping> map_once(MapProtocol protocol, std::uint16_t local_port, std::chrono::seconds lifetime,
                         std::chrono::milliseconds timeout, const Mapping* previous = nullptr);
// Removes a mapping made by map_once (best effort: the router may be gone).
void unmap_once(const Mapping& mapping, std::uint16_t local_port, std::chrono::milliseconds timeout);

// PCP MAP packets for UDP, IPv4 (the parts of the client that need no network).
inline constexpr std::size_t kPcpMapSize = 60;
std::array<std::uint8_t, kPcpMapSize> pcp_map_request(in_addr client, std::uint16_t local_port,
                                                      std::uint16_t suggested, std::uint32_t lifetime,
                                                      const std::array<std::uint8_t, 12>& nonce);
// Checks that the answer is a success for this port and nonce.
Result<Mapping> pcp_map_response(const std::uint8_t* data, std::size_t size, std::uint16_t local_port,
                                 const std::array<std::uint8_t, 12>& nonce);

// The IPv4 default gateway of the calling thread's network namespace.
Result<in_addr> default_gateway_v4();

class PortMapper {
 public:
  PortMapper(std::uint16_t local_port, PortMapperOptions options = {});
  ~PortMapper();  // stops
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Starts the thread (once). It inherits the caller's network namespace.
  void start();
  // Removes the mapping and ends the thread; the watch then holds nullopt
  // and is closed.
  void stop();

  // The current mapping; nullopt while there is none.
  Watch<std::optional<Mapping>>& mapping() { return mapping_; }
  // Its public address alone (changes with the mapping's address only).
  Watch<std::optional<SocketAddr>>& external() { return external_; }

 private:
  void run();
  // Sleeps up to `d`; false when stop() was called.
  bool sleep_for(std::chrono::steady_clock::duration d);

  std::uint16_t local_port_;
  PortMapperOptions options_;
  Watch<std::optional<Mapping>> mapping_{std::nullopt};
  Watch<std::optional<SocketAddr>> external_{std::nullopt};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// What the endpoint is given (EndpointOptions::port_mapper): a PortMapper
// of the socket's port, started at once.
PortMappingStarter endpoint_port_mapping(PortMapperOptions options = {});

}  // namespace quorvel::p2p::portmap
