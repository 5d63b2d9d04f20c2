#pragma once
// quorvel/network/1: port rules of a network and two live views.
//
//   peer -> server   NetworkRequest   0 Watch | 1 ListPortRules | 2 AddPortRule(PortRuleSpec)
//                                     | 3 RemovePortRule{id} | 4 WatchMap{presence}
//   server -> peer   PortRulesAnswer  (to 1-3)      0 PortRules | 1 PortRuleAdded | 2 PortRuleRemoved | 3 Refused
//                    PortsWatchAnswer (Watch)       0 Allowed(PeerPorts[]) | 1 Refused, again on every change
//                    MapAnswer        (WatchMap)    0 Map | 1 Refused, again on every change
//
// A request that does not decode is refused in the form its leading index
// names: a Watch as PortsWatchAnswer, a WatchMap as MapAnswer, anything else
// as PortRulesAnswer.

#include <memory>
#include <string_view>
#include <vector>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "p2p/router.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::services {

inline constexpr std::string_view network_protocol = "quorvel/network/1";
inline constexpr std::size_t network_request_max_bytes = 16384;
inline constexpr std::string_view network_log_target = "quorvel_control::network";

class NetworkServer final : public p2p::ProtocolHandler {
 public:
  explicit NetworkServer(server::ControlServer server) : server_(std::move(server)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  server::ControlServer server_;
};

// The three questions; a watch given here is refused ("a watch is not a question").
server::Refusable<proto::PortRulesAnswer> handle_network_request(const server::ControlServer& server,
                                                                  const proto::EndpointId& caller,
                                                                  const proto::NetworkRequest& request);

proto::PortsWatchAnswer ports_watch_state(const server::ControlServer& server,
                                          const server::Refusable<server::Caller>& caller);
proto::MapAnswer map_watch_state(const server::ControlServer& server, const server::Refusable<server::Caller>& caller);

// The private network map the caller keeps: its network's ranges and label,
// itself, and the devices it may deal with, each with the ports the port
// rules open between the two.
server::Refusable<proto::Map> network_map_for(const server::ControlServer& server, const server::Caller& caller);

}  // namespace quorvel::services
