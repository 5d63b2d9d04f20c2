#pragma once
// The protocols `quorveld run` serves, in the order it binds them:
//
//   quorvel/agent/4/packed   files, shells, commands, screen, logs (zstd blocks)
//   quorvel/agent/4          the same, plain
//   quorvel/port/1           forwarding to this machine's ports
//   quorvel/ip/1             private-network packets
//   quorvel/trust/1          comparing signed rules (members only)
//   quorvel/upgrade/1        questions about updates (members only)
//   quorvel/device/1         serial devices (devices/device_service.hpp)
//   quorvel/usb/1            USB devices
//   quorvel/behind/1         hosts behind this machine
//
// A protocol whose service this agent does not have yet still admits the
// peer as its service will (permission, count, proof) and then closes the
// connection with 0 and "{protocol} is not served by this agent yet".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/semaphore.hpp"
#include "daemon/run/agent.hpp"
#include "daemon/run/admission.hpp"
#include "daemon/run/updates.hpp"
#include "p2p/router.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view port_protocol = "quorvel/port/1";
inline constexpr std::string_view ip_protocol = "quorvel/ip/1";
inline constexpr std::string_view usb_protocol = "quorvel/usb/1";

// Every protocol name, in the order above.
std::vector<std::string> served_protocol_names();

// Admits the peer, then closes the connection with the not-served text.
class NotServedYet final : public p2p::ProtocolHandler {
 public:
  NotServedYet(Agent agent, std::string protocol, AdmitsPeer admits)
      : agent_(std::move(agent)), protocol_(std::move(protocol)), admits_(std::move(admits)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  Agent agent_;
  std::string protocol_;
  AdmitsPeer admits_;
};

// quorvel/upgrade/1: at most 16 conversations at once (else 429), each at
// most 15 seconds (408 "idle"); the conversation is updates.hpp's.
class Upgrades final : public p2p::ProtocolHandler {
 public:
  explicit Upgrades(std::shared_ptr<upgrade::Machine> host) : host(std::move(host)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

  const std::shared_ptr<upgrade::Machine> host;
  // One permit for every conversation being answered.
  const std::shared_ptr<Semaphore> places = std::make_shared<Semaphore>(16);
};

// Answers one connection of the door; refusals and failures end here.
Task<void> serve_upgrade_connection(Upgrades& door, std::shared_ptr<p2p::Connection> conn);

// Registers every protocol of the table with its handler; quorvel/trust/1
// and quorvel/upgrade/1 only when `rules` and `updates` are given (a member);
// `ip` serves quorvel/ip/1 (the packet path), `behind` quorvel/behind/1.
void register_protocols(p2p::Router& router, const Agent& agent, std::shared_ptr<p2p::ProtocolHandler> rules,
                        std::shared_ptr<upgrade::Machine> updates = nullptr,
                        std::shared_ptr<p2p::ProtocolHandler> ip = nullptr,
                        std::shared_ptr<p2p::ProtocolHandler> behind = nullptr);

}  // namespace quorvel::daemon
