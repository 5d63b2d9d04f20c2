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
// One address and one network have at most `per_address` and `per_network`
// handshakes in line or under way: a connection beyond them waits aside,
// without a TLS session, until one of its source's ends, and then goes into
// line in the order it came. So the devices of an office behind its one NAT,
// all back at once, take their turns a few at a time rather than each
// newcomer's handshake ending an older one's, and a flood from elsewhere
// takes none of the turns of a source that stands better.
//
// A waiting connection holds its place among the pending connections
// (fair_shares.hpp): a line that a flood fills makes room as that pool does,
// and one whose time runs out leaves it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/relay/place_source.hpp"
#include "p2p/relay/reopens.hpp"

namespace quorvel::p2p::relay {

class HandshakeTurns {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    double per_sec = 0;
    double burst = 0;
    double reopeners_per_sec = 0;
    // 0: no bound.
    std::size_t per_address = 0;
    std::size_t per_network = 0;
  };

  explicit HandshakeTurns(Limits limits);

  // Into the line, or aside while its source has its handshakes; a holder
  // joins at most once. Sources not told apart (an empty address) have no
  // bound of their own.
  void join(std::uint64_t holder, const Standing& standing, const PlaceSource& from = {});
  // Out of the line, out of the wait aside, or its handshake done or given
  // up; false when `holder` had none of them (any more). One of its source's
  // that waited aside may go into line.
  bool leave(std::uint64_t holder);
  // The holders whose turn has come at `now`, best first, out of the line;
  // each one's handshake counts for its source until it leaves.
  std::vector<std::uint64_t> due(Clock::time_point now);
  // When due() next gives a turn, as things stand; none while no one waits
  // in line.
  std::optional<Clock::time_point> next_due(Clock::time_point now) const;
  // In line or aside.
  std::size_t waiting() const { return line_.size() + aside_count_; }
  // Waiting aside still: it has not gone into line since it joined.
  bool aside(std::uint64_t holder) const;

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

  struct Held {
    enum class Where { line, aside, under_way } where;
    Standing standing;
    std::uint64_t order;
    PlaceSource from;
  };

  bool bounded(const PlaceSource& from) const;
  bool has_room(const PlaceSource& from) const;
  // Counts `holder` for its source and puts it into line.
  void into_line(std::uint64_t holder, Held& held);
  // Its source's count goes down; the first of the network's waiting aside
  // whose address has room goes into line.
  void uncount(const PlaceSource& from);

  Limits limits_;
  Bucket all_, reopeners_;
  std::uint64_t next_order_ = 0;
  std::set<Waiting, std::less<>> line_;
  std::unordered_map<std::uint64_t, Held> held_;
  // Holders in line or under way, by address and by network.
  std::unordered_map<std::string, std::size_t> by_address_, by_network_;
  // Holders aside, by network, in the order they came.
  std::unordered_map<std::string, std::deque<std::uint64_t>> aside_;
  std::size_t aside_count_ = 0;
};

}  // namespace quorvel::p2p::relay
