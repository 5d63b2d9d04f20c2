#include "control/server/presence.hpp"

#include "control/server/rows_cache.hpp"
#include "control/store/watch_streams.hpp"

namespace quorvel::server {

namespace {

void write_last_seen(const ControlServer& server, const EndpointId& id, std::string_view network) {
  {
    auto locked = server.lock_store();
    (void)store::store_set_last_seen(locked, id, server.now_ms());
  }
  // The stored row changed without a notice of its own.
  device_row_changed(server, network, id);
}

}  // namespace

PresenceGuard mark_device_online(const ControlServer& server, const EndpointId& id, std::string network) {
  const bool was_offline = server.inner().presence.add(id) == 1;
  write_last_seen(server, id, network);
  if (was_offline) announce_device_change(server, network, id);
  PresenceGuard guard;
  guard.inner_ = server.shared();
  guard.id_ = id;
  guard.network_ = std::move(network);
  return guard;
}

PresenceGuard::PresenceGuard(PresenceGuard&& other) noexcept
    : inner_(std::move(other.inner_)), id_(other.id_), network_(std::move(other.network_)) {}

PresenceGuard& PresenceGuard::operator=(PresenceGuard&& other) noexcept {
  if (this != &other) {
    release();
    inner_ = std::move(other.inner_);
    id_ = other.id_;
    network_ = std::move(other.network_);
  }
  return *this;
}

PresenceGuard::~PresenceGuard() { release(); }

void PresenceGuard::release() {
  if (!inner_) return;
  ControlServer server(std::move(inner_));
  inner_.reset();
  // The time is written before the device leaves the table, so that whoever
  // waits for the table to empty knows the clock is no longer needed.
  write_last_seen(server, id_, network_);
  const bool went_offline = server.inner().presence.remove(id_);
  if (went_offline) announce_device_change(server, network_, id_);
}

}  // namespace quorvel::server
