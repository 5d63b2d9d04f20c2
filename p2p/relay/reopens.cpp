#include "p2p/relay/reopens.hpp"

#include <algorithm>

namespace quorvel::p2p::relay {

void Reopens::advance(Clock::time_point now) {
  if (now - started_ < window) return;
  // A window that ended long ago counts for nothing any more.
  if (now - started_ < 2 * window) {
    before_ = std::move(current_);
  } else {
    before_.clear();
  }
  current_.clear();
  started_ = now;
}

double Reopens::fading(Clock::time_point now) const {
  const auto into = std::chrono::duration<double>(now - started_) / std::chrono::duration<double>(window);
  return std::clamp(1.0 - into, 0.0, 1.0);
}

void Reopens::note(const std::string& network, Clock::time_point now) {
  advance(now);
  if (auto it = current_.find(network); it != current_.end()) {
    ++it->second;
  } else if (current_.size() < max_networks) {
    current_.emplace(network, 1);
  }
}

double Reopens::count(const std::string& network, Clock::time_point now) const {
  double out = 0;
  const bool current = now - started_ < window;
  if (auto it = current_.find(network); it != current_.end()) out += static_cast<double>(it->second);
  if (!current) return out * fading(now - window);
  if (auto it = before_.find(network); it != before_.end()) out += static_cast<double>(it->second) * fading(now);
  return out;
}

}  // namespace quorvel::p2p::relay
