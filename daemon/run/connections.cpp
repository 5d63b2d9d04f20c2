#include "daemon/run/connections.hpp"

namespace quorvel::daemon {

Connections::Guard::~Guard() {
  if (owner_) owner_->close(peer_);
}

std::optional<Connections::Guard> Connections::open(const proto::EndpointId& peer) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(peer);
  const std::size_t own = it == open_.end() ? 0 : it->second;
  if (own >= max_peer_connections) return std::nullopt;
  std::size_t all = 0;
  for (const auto& [id, n] : open_) all += n;
  if (all >= max_connections) return std::nullopt;
  ++open_[peer];
  return Guard(shared_from_this(), peer);
}

void Connections::close(const proto::EndpointId& peer) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(peer);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace quorvel::daemon
