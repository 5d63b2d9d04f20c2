#pragma once
// Which networks keep reopening connections: how many of a network's
// connections ended before they got anywhere (no request was read on them:
// their place went to a newer one, they ran out of time, or the client left
// after its hello) in about the last thirty seconds. A real client's
// connections get somewhere; a client that opens one as soon as the last is
// closed makes the relay start handshake after handshake for nothing, and
// once its network counts as reopening, its handshakes wait for a turn and
// its places are the first to go to a newcomer (fair_shares.hpp).
//
// Two windows of thirty seconds, the current one and the one before, whose
// count fades as the current one fills: a network's count is never swept, it
// goes with its window. At most 4,096 networks a window are counted; one
// beyond them counts as quiet until the next window.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace quorvel::p2p::relay {

class Reopens {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{30};
  static constexpr std::size_t max_networks = 4096;
  // Unfinished connections in a window from which a network is reopening.
  static constexpr double reopening_count = 8;

  void note(const std::string& network, Clock::time_point now);
  double count(const std::string& network, Clock::time_point now) const;
  bool reopening(const std::string& network, Clock::time_point now) const {
    return count(network, now) >= reopening_count;
  }

 private:
  void advance(Clock::time_point now);
  // How much of the window before still counts at `now`.
  double fading(Clock::time_point now) const;

  Clock::time_point started_{};
  std::unordered_map<std::string, std::size_t> current_, before_;
};

}  // namespace quorvel::p2p::relay
