#pragma once
// The website console protocol, quorvel/console/1, on the control server.
// Two kinds of peer: the website program (the peer named by the website
// setting) and the apps of enrolled devices, above all admins'. One request
// a stream, one answer frame; a request that cannot be read gets no answer.
//
//   peer    -> control  ConsoleRequest (16,384 bytes at most, within 30 s)
//   control -> peer     ConsoleAnswer  (within 300 s)
//
//   who      requests
//   admin    Status, Open (the link's hash), Waiting, Answer
//   device   Close
//   website  Enter, View, Leave, Wish, WishState
//
// Connections: 64 requests at once for the website, 16 for others; a peer
// other than the website that opens no stream for 60 seconds is closed
// with 408 "idle".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "base/semaphore.hpp"
#include "mesh/rules/document.hpp"
#include "p2p/router.hpp"
#include "proto/console.hpp"

namespace quorvel::signin {

inline constexpr std::string_view console_protocol = "quorvel/console/1";
inline constexpr std::size_t website_request_slots = 64;
inline constexpr std::size_t console_request_slots = 16;
inline constexpr std::chrono::seconds console_idle_limit{60};
inline constexpr std::size_t max_wish_changes = 20;

// The answers to the website's questions about the network (Network,
// Activity, Releases, ConnectionMap, ReportNow): the network services own
// them and hand them in (services::console_views). Without them every
// question is answered Internal "this view is not available".
using ConsoleViews = std::function<Task<server::Refusable<proto::ConsoleAnswer>>(
    const server::ControlServer&, const server::Caller& admin, const proto::ConsoleView&)>;

// Nothing, or why a wished AddRule whose `from` (trimmed) names a machine
// of the signed rules is refused; other changes pass.
std::optional<std::string> check_rule_from_machine(const mesh::rules::Document& rules,
                                                   const proto::WishChange& change);

class ConsoleServer final : public p2p::ProtocolHandler {
 public:
  ConsoleServer(server::ControlServer control, ConsoleViews views);
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

  // One request of a peer, as the connection proved it.
  Task<server::Refusable<proto::ConsoleAnswer>> serve(proto::ConsoleRequest request, proto::EndpointId peer);

  const server::ControlServer& control() const { return control_; }

 private:
  server::ControlServer control_;
  ConsoleViews views_;
};

// Serves one request stream: read, serve, answer.
Task<void> serve_console_stream(std::shared_ptr<ConsoleServer> service, Semaphore::Permit slot, proto::EndpointId peer,
                                std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv);

}  // namespace quorvel::signin
