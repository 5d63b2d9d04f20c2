#pragma once
// When a TLS handshake may start. A handshake is the most a connection costs
// the relay before it is let in (a key exchange and a signature, with the
// TLS library's own work around them), and a flood of connections reopened
// as soon as they end would have it do little else, from however many
// networks it comes. So all handshakes together start at most `per_sec` a
// second, after a burst of `burst`, and those of sources that keep reopening
// connections (reopens.hpp) take at most `reopeners_per_sec` of them, spaced
// evenly. Beyond that a connection waits in line for its turn, and a turn
// goes to the waiting connection that stands best, the one that came first
// among equals: a real client's network ends no connections unfinished, so
// it goes before a flood's connections, whichever networks they come from.
//
// A waiting connection holds its place among the pending connections
// (fair_shares.hpp): a line that a flood fills makes room as that pool does,
// and one whose time runs out leaves it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "p2p/relay/reopens.hpp"

namespace quorvel::p2p::relay {

class HandshakeTurns {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    double per_sec = 0;
    double burst = 0;
    double reopeners_per_sec = 0;
  };

  explicit HandshakeTurns(Limits limits);

  // Into the line; a holder is in it at most once.
  void join(std::uint64_t holder, const Standing& standing);
  // False when `holder` is not in line (any more).
  bool leave(std::uint64_t holder);
  // The holders whose turn has come at `now`, best first, out of the line.
  std::vector<std::uint64_t> due(Clock::time_point now);
  // When due() next gives a turn, as things stand; none while no one waits.
  std::optional<Clock::time_point> next_due(Clock::time_point now) const;
  std::size_t waiting() const { return line_.size(); }

 private:
  struct Waiting {
    Standing standing;
    std::uint64_t order;
    std::uint64_t holder;
    std::partial_ordering operator<=>(const Waiting& other) const {
      if (auto c = standing <=> other.standing; c != 0) return c;
      return order <=> other.order;
    }
  };
  // Turns that refill at a rate up to a most, each taken whole.
  struct Bucket {
    double rate = 0;
    double most = 0;
    double turns = 0;
    Clock::time_point filled{};
    double at(Clock::time_point now) const;
    // When a whole turn is there.
    Clock::time_point whole_at(Clock::time_point now) const;
  };

  Bucket all_, reopeners_;
  std::uint64_t next_order_ = 0;
  std::set<Waiting, std::less<>> line_;
  std::unordered_map<std::uint64_t, std::set<Waiting, std::less<>>::iterator> by_holder_;
};

}  // namespace quorvel::p2p::relay
