#include "daemon/run/connections.hpp"

#include <algorithm>
#include <map>
#include <type_traits>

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
  // The fullest share that holds two more than the newcomer's would after
  // it: taking one of its places leaves it no smaller than the newcomer's.
  const auto fullest = [](const auto& counts, const auto& own) {
    std::optional<std::remove_cvref_t<decltype(own)>> chosen;
    const auto mine = counts.find(own);
    std::size_t most = (mine == counts.end() ? 0 : mine->second) + 1;
    for (const auto& [share, n] : counts) {
      if (n > most) {
        most = n;
        chosen = share;
      }
    }
    return chosen;
  };
  // Of a share, the place that costs its device least: the oldest idle one,
  // else the oldest busy one, else the oldest held one.
  enum class Use { idle, busy, held };
  const auto use_of = [](const Place& p) {
    if (p.held) return Use::held;
    const auto conn = p.conn.lock();
    if (!conn) return Use::idle;
    const std::size_t open = conn->open_streams();
    return open == 0 || conn->stalled_streams(stalled_stream_limit) >= open ? Use::idle : Use::busy;
  };
  const auto first_to_go = [&](const auto& of_share) -> std::optional<std::size_t> {
    std::optional<std::size_t> chosen;
    Use least = Use::held;
    for (std::size_t i = 0; i < places_.size(); ++i) {
      if (!of_share(places_[i])) continue;
      const Use use = use_of(places_[i]);
      if (chosen && use >= least) continue;
      chosen = i;
      least = use;
      if (use == Use::idle) break;
    }
    return chosen;
  };
  if (const auto share = fullest(by_device, device))
    return first_to_go([&](const Place& p) { return p.device == *share; });
  if (const auto share = fullest(by_address, address))
    return first_to_go([&](const Place& p) { return p.address == *share; });
  // No device holds two more than one that holds none: every device holds
  // one, as when more devices ask than there are places. A device that holds
  // none then takes the oldest idle place, which leaves that place's device
  // where the newcomer was: idle connections never shut out a device that
  // asks.
  if (by_device.contains(device)) return std::nullopt;
  for (std::size_t i = 0; i < places_.size(); ++i)
    if (use_of(places_[i]) == Use::idle) return i;
  return std::nullopt;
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
