#include "daemon/run/shell_sessions.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::daemon {

Result<void> Sessions::add(const proto::SessionId& id, std::shared_ptr<ShellSession> session) {
  std::lock_guard lock(mutex_);
  if (map_.size() >= max_shell_sessions) return fail(fmt::format("session limit reached ({})", max_shell_sessions));
  map_[id] = std::move(session);
  return {};
}

std::shared_ptr<ShellSession> Sessions::find_peer_session(const proto::SessionId& id,
                                                         const proto::EndpointId& peer) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end() || it->second->peer() != peer) return nullptr;
  return it->second;
}

void Sessions::end_session(const proto::SessionId& id) {
  std::shared_ptr<ShellSession> ending;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    ending = std::move(it->second);
    map_.erase(it);
  }
  ending->stop();
}

std::vector<std::pair<proto::SessionId, std::shared_ptr<ShellSession>>> Sessions::expire_detached(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<proto::SessionId, std::shared_ptr<ShellSession>>> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->second->detached_for(now, grace_)) {
        expired.emplace_back(it->first, std::move(it->second));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return expired;
}

std::size_t Sessions::stop_peer_shells(const proto::EndpointId& peer) {
  std::vector<std::shared_ptr<ShellSession>> stopping;
  {
    std::lock_guard lock(mutex_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->second->peer() == peer) {
        stopping.push_back(std::move(it->second));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stopped outside the table's lock: a shell that ends may look itself up.
  for (auto& s : stopping) s->stop();
  return stopping.size();
}

std::vector<proto::EndpointId> Sessions::shell_peers() const {
  std::vector<proto::EndpointId> peers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, s] : map_) peers.push_back(s->peer());
  }
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  return peers;
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace quorvel::daemon
