#pragma once
// What the port-forwarding tests and benchmark share: carol's port rule on
// nas, and the wait until the machine lets her forward to a port.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/run/tests/served_machine.hpp"
#include "mesh/port_forward.hpp"
#include "proto/access.hpp"

namespace quorvel::daemon::testing {

inline proto::PortRuleSpec carol_to_nas(std::uint16_t port) {
  return proto::PortRuleSpec{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{port, port}}}};
}

inline std::string forward_outcome(const expected<std::shared_ptr<p2p::Connection>, mesh::ForwardError>& r) {
  if (r) return "allowed";
  return std::string(r.error().kind == mesh::ForwardError::Kind::refusal ? "refusal: " : "failure: ") + r.error().text;
}

// Until the machine lets the peer forward to the port (its rules are on
// their way); the last outcome.
inline Task<std::string> until_allowed(const WorldDevice& peer, const proto::EndpointId& machine, std::uint16_t port) {
  std::string last;
  const auto until = std::chrono::steady_clock::now() + test_guard;
  while (std::chrono::steady_clock::now() < until) {
    auto opened = co_await mesh::open_forward_connection(peer.endpoint, machine, port, std::nullopt);
    last = forward_outcome(opened);
    if (opened) {
      (*opened)->close(0, "done");
      break;
    }
    co_await sleep_ms(50);
  }
  co_return last;
}

}  // namespace quorvel::daemon::testing
