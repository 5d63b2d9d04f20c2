/*
 * Keeps each waiting holder's record in `held_` and moves it from aside to line to under way as
 * turns come free. join() puts a holder in line or aside, due() spends turns from two refilling
 * buckets to start the first in line, and leave() removes a holder at whatever stage it is. The
 * per-source counts cover line and under way but not aside, so a handshake that ends is what lets
 * one set aside move up. Nothing here reads a clock or starts a timer: the caller passes `now`.
 */
#include "p2p/relay/handshake_turns.hpp"

#include <algorithm>

namespace quorvel::p2p::relay {

namespace {

// A bucket that starts full, so that the first turns after a quiet time go
// at once.
constexpr HandshakeTurns::Clock::time_point long_ago{};

}  // namespace

// A turn is taken whole, so a bucket holding less than 1 could never give one, hence the floor on
// `burst`. The reopeners' bucket holds just 1, so their unused turns never add up to a burst.
HandshakeTurns::HandshakeTurns(Limits limits)
    : limits_(limits),
      all_{limits.per_sec, std::max(limits.burst, 1.0), std::max(limits.burst, 1.0), long_ago},
      reopeners_{limits.reopeners_per_sec, 1.0, 1.0, long_ago} {}

double HandshakeTurns::Bucket::at(Clock::time_point now) const {
  if (now <= filled) return turns;
  return std::min(most, turns + std::chrono::duration<double>(now - filled).count() * rate);
}

HandshakeTurns::Clock::time_point HandshakeTurns::Bucket::whole_at(Clock::time_point now) const {
  // With 0.3 turns at 10 a second, 0.7 are missing and the answer is 70 ms after `now`.
  const double missing = 1.0 - at(now);
  if (missing <= 0) return now;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(missing / rate));
}

bool HandshakeTurns::bounded(const PlaceSource& from) const {
  return !from.address.empty() && (limits_.per_address > 0 || limits_.per_network > 0);
}

bool HandshakeTurns::has_room(const PlaceSource& from) const {
  if (!bounded(from)) return true;
  auto below = [](const auto& counts, const std::string& key, std::size_t bound) {
    if (bound == 0) return true;
    const auto it = counts.find(key);
    return it == counts.end() || it->second < bound;
  };
  return below(by_address_, from.address, limits_.per_address) && below(by_network_, from.network, limits_.per_network);
}

void HandshakeTurns::into_line(std::uint64_t holder, Held& held) {
  // uncount() tests the same condition, so each count added here is taken off once.
  if (bounded(held.from)) {
    ++by_address_[held.from.address];
    ++by_network_[held.from.network];
  }
  held.where = Held::Where::line;
  line_.insert(Waiting{held.standing, held.order, holder});
}

void HandshakeTurns::join(std::uint64_t holder, const Standing& standing, const PlaceSource& from) {
  if (held_.contains(holder)) return;
  // Standing and order are fixed here, and leave() rebuilds the line's key from them. One set
  // aside keeps its early order, so it later enters the line ahead of equals that joined after it.
  auto& held = held_.emplace(holder, Held{Held::Where::aside, standing, next_order_++, from}).first->second;
  if (has_room(from)) {
    into_line(holder, held);
  } else {
    aside_[from.network].push_back(holder);
    ++aside_count_;
  }
}

void HandshakeTurns::uncount(const PlaceSource& from) {
  if (!bounded(from)) return;
  auto down = [](auto& counts, const std::string& key) {
    if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
  };
  down(by_address_, from.address);
  down(by_network_, from.network);
  const auto waiting = aside_.find(from.network);
  if (waiting == aside_.end()) return;
  // A bounded walk: the network's first ones may all be of an address that
  // still has its handshakes, and it runs for every handshake that ends.
  constexpr std::size_t most_looked_at = 64;
  auto& queue = waiting->second;
  std::size_t looked = 0;
  for (auto it = queue.begin(); it != queue.end() && ++looked <= most_looked_at; ++it) {
    auto& held = held_.at(*it);
    // Room in the network is not enough: this holder's own address may still be at its bound, so a
    // later one from another address may pass it.
    if (!has_room(held.from)) continue;
    const auto holder = *it;
    queue.erase(it);
    --aside_count_;
    into_line(holder, held);
    break;
  }
  if (queue.empty()) aside_.erase(waiting);
}

bool HandshakeTurns::leave(std::uint64_t holder) {
  const auto it = held_.find(holder);
  if (it == held_.end()) return false;
  // Moved out before the erase, because the cases below still need its source and key.
  const Held held = std::move(it->second);
  held_.erase(it);
  switch (held.where) {
    case Held::Where::aside: {
      auto& queue = aside_.at(held.from.network);
      queue.erase(std::find(queue.begin(), queue.end(), holder));
      --aside_count_;
      if (queue.empty()) aside_.erase(held.from.network);
      break;
    }
    case Held::Where::line:
      line_.erase(Waiting{held.standing, held.order, holder});
      uncount(held.from);
      break;
    case Held::Where::under_way:
      uncount(held.from);
      break;
  }
  return true;
}

bool HandshakeTurns::aside(std::uint64_t holder) const {
  const auto it = held_.find(holder);
  return it != held_.end() && it->second.where == Held::Where::aside;
}

std::vector<std::uint64_t> HandshakeTurns::due(Clock::time_point now) {
  std::vector<std::uint64_t> out;
  // The refill must be worked out before `filled` moves to `now`, or the time since the last call
  // would earn nothing.
  all_.turns = all_.at(now);
  all_.filled = now;
  reopeners_.turns = reopeners_.at(now);
  reopeners_.filled = now;
  // Those that keep reopening stand behind all others: once the first in
  // line is one of them, every one behind it is too.
  while (!line_.empty() && all_.turns >= 1) {
    const auto first = line_.begin();
    if (first->standing.reopening) {
      // Checked before either bucket is charged, so stopping here costs no shared turn.
      if (reopeners_.turns < 1) break;
      reopeners_.turns -= 1;
    }
    all_.turns -= 1;
    out.push_back(first->holder);
    held_.at(first->holder).where = Held::Where::under_way;
    line_.erase(first);
  }
  return out;
}

std::optional<HandshakeTurns::Clock::time_point> HandshakeTurns::next_due(Clock::time_point now) const {
  if (line_.empty()) return std::nullopt;
  auto at = all_.whole_at(now);
  // A reopening holder needs a whole turn in both buckets, so the later time counts.
  if (line_.begin()->standing.reopening) at = std::max(at, reopeners_.whole_at(now));
  return at;
}

}  // namespace quorvel::p2p::relay
