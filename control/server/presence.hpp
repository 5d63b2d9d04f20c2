#pragma once
// Presence: a device is online while it holds at least one guard (its
// control watch, or a connection-map watch that asks for presence). Coming
// and going write its last-seen time and announce its network.

#include <string>

#include "control/server/control_server.hpp"

namespace quorvel::server {

class PresenceGuard {
 public:
  PresenceGuard() = default;
  PresenceGuard(PresenceGuard&& other) noexcept;
  PresenceGuard& operator=(PresenceGuard&& other) noexcept;
  PresenceGuard(const PresenceGuard&) = delete;
  PresenceGuard& operator=(const PresenceGuard&) = delete;
  ~PresenceGuard();
  // Releases now (mark_device_seen); later calls do nothing.
  void release();

 private:
  friend PresenceGuard mark_device_online(const ControlServer& server, const EndpointId& id, std::string network);
  std::shared_ptr<Inner> inner_;
  EndpointId id_{};
  std::string network_;
};

PresenceGuard mark_device_online(const ControlServer& server, const EndpointId& id, std::string network);

}  // namespace quorvel::server
