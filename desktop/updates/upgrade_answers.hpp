#pragma once
// The app's answers on quorvel/upgrade/1: an admin's device asks this app
// which version it runs and how its own update stands, or to update itself.
//
//   asker  -> app   UpgradeQuestion   0 Status | 1 UpdateNow, one frame of at most 4096 bytes
//   app -> asker    UpgradeAnswer     Status(version, build, the app's update state)
//
//   who may ask   the devices of the network's admins: as the network's
//                 signed rules name them where this app keeps them, else as
//                 the device list last showed them; anybody else: 403
//                 "unauthorized"
//   proof         an admin's device then proves its post-quantum key; where
//                 the rules bind one to it and the proof is missing or made
//                 with another key, the connection is closed 4033 and
//                 nothing changes here
//   permits       16 for all connections: the endpoint takes one for each
//                 before its handshake (a 17th is refused at once); each
//                 answered one holds a second, and one that finds none is
//                 closed 429 "too many connections"
//   deadlines     15 s for the handshake, then 15 s for the answer, then
//                 408 "idle"
//   update now    a resting state (Idle, Done, Failed) becomes Looking and
//                 the window is woken: its per-frame logic starts the update

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "base/semaphore.hpp"
#include "desktop/ui/ui_context.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "mesh/control/own_update.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

inline constexpr std::size_t upgrade_permits = 16;
// The app's endpoint accepts only update questions: an asker has this long
// for its handshake.
inline constexpr std::chrono::milliseconds upgrade_handshake_limit{15'000};

// The protocols the app's endpoint serves.
inline std::vector<std::string> app_served_protocols() { return {std::string(mesh::upgrade_protocol)}; }

// The app endpoint's options: the given ones, with the handshake limit of
// the update questions for the connections it accepts.
inline p2p::EndpointOptions app_endpoint_options(p2p::EndpointOptions options) {
  auto accepted = options.accepted.value_or(options.connection);
  accepted.handshake_timeout = upgrade_handshake_limit;
  options.accepted = accepted;
  return options;
}

// The admins' devices. Once the network's rules are signed the control
// plane's word is not enough: the rules that this app keeps decide.
class AdminDevices {
 public:
  // As the app last learned them from the control plane.
  void set(std::set<proto::EndpointId> ids);
  // The network this app is in and the app's own device, whose kept rules
  // are looked at.
  void follow(std::optional<std::array<std::uint8_t, 32>> network, proto::EndpointId device);
  bool contains(const proto::EndpointId& id) const;

 private:
  mutable std::mutex mutex_;
  std::set<proto::EndpointId> ids_;
  std::optional<std::array<std::uint8_t, 32>> network_;
  proto::EndpointId device_{};
};

struct UpgradeAnswers {
  std::shared_ptr<mesh::OwnUpdateStatus> status;
  std::shared_ptr<AdminDevices> admins = std::make_shared<AdminDevices>();
  std::shared_ptr<Repainter> repaint;
  std::shared_ptr<Semaphore> permits = std::make_shared<Semaphore>(upgrade_permits);
  // The app's endpoint, whose key proves this side of every connection.
  std::weak_ptr<p2p::Endpoint> endpoint;
};

// The handler the app's endpoint serves the protocol with.
std::shared_ptr<p2p::ProtocolHandler> upgrade_answerer(UpgradeAnswers answers);

// The answers served on the app's current endpoint: started again for a
// new endpoint; the admins' devices follow the device list.
struct UpgradeService {
  UpgradeAnswers answers;
  std::shared_ptr<p2p::Endpoint> served;
  std::unique_ptr<p2p::Router> router;
  void keep(boost::asio::any_io_executor executor, const std::shared_ptr<p2p::Endpoint>& endpoint,
            const std::vector<proto::Device>& members, std::optional<std::array<std::uint8_t, 32>> network,
            std::shared_ptr<mesh::OwnUpdateStatus> status, std::shared_ptr<Repainter> repaint);
};

}  // namespace quorvel::desktop
