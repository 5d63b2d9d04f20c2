/*
 * Each draw uses the current bound, which is widened only afterwards for the next call.
 */
#include "p2p/relay/retry_pause.hpp"

#include <algorithm>
#include <random>

namespace quorvel::p2p::relay {

// A `most` below `least` is raised to it, since the draw needs least_ <= bound_.
RetryPause::RetryPause(std::chrono::milliseconds least, std::chrono::milliseconds most)
    : least_(least), most_(std::max(least, most)), bound_(first_bound()) {}

std::chrono::milliseconds RetryPause::first_bound() const { return std::min(2 * least_, most_); }

std::chrono::milliseconds RetryPause::next() {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> drawn(least_.count(), bound_.count());
  const std::chrono::milliseconds pause(drawn(random));
  // With 100 and 500 ms the bounds run 200, 400, 500, 500.
  bound_ = std::min(2 * bound_, most_);
  return pause;
}

}  // namespace quorvel::p2p::relay
