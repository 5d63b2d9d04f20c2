#pragma once
// quorvel/network/2: the network's DNS settings.
//
//   peer -> server   DnsRequest   0 Get | 1 Set { revision, settings } | 2 Watch
//   server -> peer   DnsAnswer    0 State(DnsState { revision, settings }) | 1 Error(ControlError)
//                                 (Watch: the state at once, then again on every change)
//
// A Set names the revision its sender last saw; the revision only grows, by
// one for each Set that changes something. Of two Sets that name the same
// revision the one that takes the store's lock first is written, the other
// is refused ("somebody else changed the DNS settings in the meantime; ...").

#include <memory>
#include <string_view>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "p2p/router.hpp"
#include "proto/dns_msg.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::services {

inline constexpr std::string_view dns_protocol = "quorvel/network/2";
inline constexpr std::size_t dns_request_max_bytes = 65536;
inline constexpr std::string_view dns_log_target = "quorvel_control::dns";

class DnsServer final : public p2p::ProtocolHandler {
 public:
  explicit DnsServer(server::ControlServer server) : server_(std::move(server)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  server::ControlServer server_;
};

server::Refusable<proto::dns::DnsState> handle_dns_request(const server::ControlServer& server,
                                                           const proto::EndpointId& caller,
                                                           const proto::dns::DnsRequest& request);

proto::dns::DnsAnswer dns_watch_state(const server::ControlServer& server,
                                      const server::Refusable<server::Caller>& caller);

}  // namespace quorvel::services
