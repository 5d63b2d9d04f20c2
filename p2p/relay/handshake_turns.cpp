#include "p2p/relay/handshake_turns.hpp"

#include <algorithm>

namespace quorvel::p2p::relay {

namespace {

// A bucket that starts full, so that the first turns after a quiet time go
// at once.
constexpr HandshakeTurns::Clock::time_point long_ago{};

}  // namespace

HandshakeTurns::HandshakeTurns(Limits limits)
    : all_{limits.per_sec, std::max(limits.burst, 1.0), std::max(limits.burst, 1.0), long_ago},
      reopeners_{limits.reopeners_per_sec, 1.0, 1.0, long_ago} {}

double HandshakeTurns::Bucket::at(Clock::time_point now) const {
  if (now <= filled) return turns;
  return std::min(most, turns + std::chrono::duration<double>(now - filled).count() * rate);
}

HandshakeTurns::Clock::time_point HandshakeTurns::Bucket::whole_at(Clock::time_point now) const {
  const double missing = 1.0 - at(now);
  if (missing <= 0) return now;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(missing / rate));
}

void HandshakeTurns::join(std::uint64_t holder, const Standing& standing) {
  if (by_holder_.contains(holder)) return;
  by_holder_.emplace(holder, line_.insert(Waiting{standing, next_order_++, holder}).first);
}

bool HandshakeTurns::leave(std::uint64_t holder) {
  const auto it = by_holder_.find(holder);
  if (it == by_holder_.end()) return false;
  line_.erase(it->second);
  by_holder_.erase(it);
  return true;
}

std::vector<std::uint64_t> HandshakeTurns::due(Clock::time_point now) {
  std::vector<std::uint64_t> out;
  all_.turns = all_.at(now);
  all_.filled = now;
  reopeners_.turns = reopeners_.at(now);
  reopeners_.filled = now;
  // Those that keep reopening stand behind all others: once the first in
  // line is one of them, every one behind it is too.
  while (!line_.empty() && all_.turns >= 1) {
    const auto first = line_.begin();
    if (first->standing.reopening) {
      if (reopeners_.turns < 1) break;
      reopeners_.turns -= 1;
    }
    all_.turns -= 1;
    out.push_back(first->holder);
    by_holder_.erase(first->holder);
    line_.erase(first);
  }
  return out;
}

std::optional<HandshakeTurns::Clock::time_point> HandshakeTurns::next_due(Clock::time_point now) const {
  if (line_.empty()) return std::nullopt;
  auto at = all_.whole_at(now);
  if (line_.begin()->standing.reopening) at = std::max(at, reopeners_.whole_at(now));
  return at;
}

}  // namespace quorvel::p2p::relay
