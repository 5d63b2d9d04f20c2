#pragma once
// quorvel/subnet/1: the subnets machines offer to their network, and
// machines that offer to be exits; admins watch the offers and refuse them.
//
//   peer -> server   SubnetRequest  0 Offer(Subnet[]) | 1 Watch | 2 Refuse{machine, subnet}
//                                   | 3 OfferExit(bool) | 4 WatchExits | 5 RefuseExit{machine}
//   server -> peer   SubnetAnswer   0 Offered(the caller's refused subnets) | 1 Offers(Offer[])
//                                   | 2 Done | 3 Refused(ControlError) | 4 ExitOffered(refused)
//                                   | 5 Exits(ExitOffer[])
//
// Every answer, a watch's too, is a SubnetAnswer, so an unreadable request
// is always refused as SubnetAnswer Refused.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "p2p/router.hpp"
#include "proto/subnet_msg.hpp"

namespace quorvel::services {

inline constexpr std::string_view subnet_protocol = "quorvel/subnet/1";
inline constexpr std::size_t subnet_request_max_bytes = 16384;
inline constexpr std::string_view subnet_log_target = "quorvel_control::subnet";
inline constexpr std::size_t max_offered_subnets = 32;

class SubnetServer final : public p2p::ProtocolHandler {
 public:
  explicit SubnetServer(server::ControlServer server) : server_(std::move(server)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  server::ControlServer server_;
};

server::Refusable<proto::SubnetAnswer> handle_subnet_request(const server::ControlServer& server,
                                                             const proto::EndpointId& caller,
                                                             const proto::SubnetRequest& request);

proto::SubnetAnswer subnet_watch_state(const server::ControlServer& server,
                                       const server::Refusable<server::Caller>& caller);
proto::SubnetAnswer exit_watch_state(const server::ControlServer& server,
                                     const server::Refusable<server::Caller>& caller);

// "10.1.0.0/16, 192.168.5.7" for audit sentences.
std::string join_subnets(const std::vector<proto::Subnet>& subnets);

}  // namespace quorvel::services
