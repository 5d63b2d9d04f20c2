#pragma once
// quorvel/https/1: the post box between a network's machines and the admins'
// devices that hold its HTTPS authority. The control server signs and checks
// no certificate: it checks who may do what and the shape of what is sent,
// and keeps it.
//
//   peer -> server   HttpsRequest  0 Ask(SignedAsk) | 1 Mine | 2 List | 3 Give{machine, asked_ms, certs}
//                                  | 4 Serving(Serving) | 5 AllServing
//   server -> peer   HttpsAnswer   0 Done | 1 Mine(certs) | 2 List(Entry[]) | 3 Refused | 4 Serving
//
// One request per connection, within 30 seconds, of at most 262,144 bytes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "p2p/router.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::services {

inline constexpr std::string_view https_protocol = "quorvel/https/1";
inline constexpr std::size_t https_request_max_bytes = 262144;
inline constexpr std::string_view https_log_target = "quorvel_control::https";

class HttpsServer final : public p2p::ProtocolHandler {
 public:
  explicit HttpsServer(server::ControlServer server) : server_(std::move(server)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  server::ControlServer server_;
};

server::Refusable<proto::HttpsAnswer> handle_https_request(const server::ControlServer& server,
                                                           const proto::EndpointId& caller,
                                                           const proto::HttpsRequest& request);

}  // namespace quorvel::services
