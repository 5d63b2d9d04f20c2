#include "daemon/run/connections.hpp"

#include <algorithm>
#include <map>

#include "daemon/run/admission.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::daemon {
namespace {

// Where the connection comes from: the peer's address without its port on
// a direct path (its other connections come from other ports), or the
// relay that carries it.
std::string source_address(const p2p::Connection& conn) {
  for (const auto& path : conn.paths()) {
    if (!path.selected) continue;
    if (path.kind != p2p::PathKind::direct) return path.remote;
    const auto colon = path.remote.rfind(':');
    return colon == std::string::npos ? path.remote : path.remote.substr(0, colon);
  }
  return {};
}

}  // namespace

Connections::Guard::~Guard() {
  if (owner_) owner_->close(place_);
}

void Connections::Guard::hold() {
  if (owner_) owner_->hold(place_);
}

std::optional<std::size_t> Connections::place_to_take(const proto::EndpointId& device,
                                                      const std::string& address) const {
  std::map<proto::EndpointId, std::size_t> by_device;
  std::map<std::string, std::size_t> by_address;
  for (const auto& p : places_) {
    ++by_device[p.device];
    ++by_address[p.address];
  }
  // The oldest idle place of each share.
  std::map<proto::EndpointId, std::size_t> idle_of_device;
  std::map<std::string, std::size_t> idle_of_address;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    const auto& p = places_[i];
    if (p.held) continue;
    const auto conn = p.conn.lock();
    if (conn && conn->open_streams() > 0) continue;
    idle_of_device.try_emplace(p.device, i);
    idle_of_address.try_emplace(p.address, i);
  }
  // The fullest share that holds two more than the newcomer's would after
  // it: taking one of its places leaves it no smaller than the newcomer's.
  const auto fullest = [](const auto& counts, const auto& idle, std::size_t own) -> std::optional<std::size_t> {
    std::optional<std::size_t> chosen;
    std::size_t most = own + 1;
    for (const auto& [share, place] : idle) {
      const std::size_t n = counts.at(share);
      if (n > most) {
        most = n;
        chosen = place;
      }
    }
    return chosen;
  };
  const auto own_device = by_device.find(device);
  if (auto place = fullest(by_device, idle_of_device, own_device == by_device.end() ? 0 : own_device->second))
    return place;
  const auto own_address = by_address.find(address);
  return fullest(by_address, idle_of_address, own_address == by_address.end() ? 0 : own_address->second);
}

std::optional<Connections::Guard> Connections::open(const std::shared_ptr<p2p::Connection>& conn) {
  const proto::EndpointId device = conn->remote_id();
  const std::string address = source_address(*conn);
  std::shared_ptr<p2p::Connection> taken;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto own = static_cast<std::size_t>(
        std::count_if(places_.begin(), places_.end(), [&](const Place& p) { return p.device == device; }));
    if (own >= max_peer_connections) return std::nullopt;
    const bool room = places_.size() < max_connections - places_kept_for_newcomers ||
                      (own == 0 && places_.size() < max_connections);
    if (!room) {
      const auto place = place_to_take(device, address);
      if (!place) return std::nullopt;
      taken = places_[*place].conn.lock();
      places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(*place));
    }
    id = next_id_++;
    places_.push_back(Place{id, device, address, conn, false});
  }
  if (taken) taken->close(busy_code, busy_reason);
  return Guard(shared_from_this(), id);
}

void Connections::hold(std::uint64_t place) {
  std::lock_guard lock(mutex_);
  for (auto& p : places_)
    if (p.id == place) p.held = true;
}

void Connections::close(std::uint64_t place) {
  std::lock_guard lock(mutex_);
  std::erase_if(places_, [&](const Place& p) { return p.id == place; });
}

}  // namespace quorvel::daemon
