#pragma once
// A bounded pool of places (connections that are not let in yet, TLS
// handshakes under way, devices let in) shared fairly by where its holders
// come from (place_source.hpp), so that a few addresses cannot take it all
// and keep everybody else out.
//
// Pending connections and handshakes: a newcomer is refused only where it
// stands worse than every holder it could take from (below). Each
// address and each network may hold a share of the places, which bounds
// what a source that keeps reopening connections (reopens.hpp) holds:
// beyond it, its newcomer takes the place of its own oldest. Any other
// source takes a free place beyond its share: a burst of an office's
// devices behind its one NAT is no flood, and its newest connections taking
// the places of its older ones, which were about to get in, would keep them
// all out. In a full pool, the newcomer takes the place of the holder that
// stands worst: one of a source that keeps reopening, the oldest of them,
// or else, among the oldest holders and the oldest of the network that
// holds the most, the one whose source ended the most connections
// unfinished lately, less those it had let in; among equals, the fullest
// network's. A place held longest is the one most likely stalled (a real
// client's handshake takes a few round trips), and a flood's connections,
// which come again as soon as they go, stand worse than a real client's,
// whose source's connections get somewhere. A newcomer that stands worse
// than that holder, or comes from that holder's own network, gets no place
// at all: a connection of a network that ended some unfinished lately, a
// flood's, never ends one of a network whose devices get in, and an
// office's newest do not end its older ones, which came first on their way
// in. One that holds its place idle runs out of time, and its network,
// ending connections unfinished, soon gives up its own places.
//
// Devices: a device costs what the relay's other budgets bound (its queue,
// its share of the handshakes), so any number of them may come from one
// address, an office's behind its one NAT, while there is room. In a full
// pool a newcomer takes the place of the oldest device of the network that
// holds the most, as long as that network holds more than the newcomer's
// would with it; otherwise it is refused. So every network that asks keeps a
// fair share of a full relay, and none takes from another as small as itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "p2p/relay/place_source.hpp"
#include "p2p/relay/reopens.hpp"

namespace quorvel::p2p::relay {

class FairShares {
 public:
  struct Limits {
    std::size_t places = 0;
    std::size_t per_address = 0;
    std::size_t per_network = 0;
  };

  explicit FairShares(Limits limits) : limits_(limits) {}

  // A place for `holder`, which holds none here yet. Returns the holder
  // whose place it took, which the caller closes; none when a place was
  // free; `holder` itself, which the caller closes as well, when the pool
  // is full and the holder it would take from stands better, or is of its
  // own network (`behind_its_own` then says which). Without `reopens` no
  // source counts as reopening, and every source stands as well as any
  // other.
  std::optional<std::uint64_t> take(std::uint64_t holder, const PlaceSource& from, const Reopens* reopens = nullptr,
                                    Reopens::Clock::time_point now = {}, bool* behind_its_own = nullptr);

  // A place for `holder` that takes none from a network as small as its
  // own, whatever the shares: `taken` is false when it was refused, and
  // `displaced` names the holder whose place it took, if any.
  struct Fair {
    bool taken = false;
    std::optional<std::uint64_t> displaced;
  };
  Fair take_fairly(std::uint64_t holder, const PlaceSource& from);

  // False when `holder` holds no place (any more).
  bool give_back(std::uint64_t holder);

  std::size_t size() const { return by_age_.size(); }
  std::size_t held_by_network(const std::string& network) const;

 private:
  struct Held {
    std::uint64_t holder;
    PlaceSource from;
  };
  using Ages = std::set<std::uint64_t>;  // order of taking, oldest first
  // The networks by how many places they hold, most first, and then by the
  // age of their oldest holder: the fullest is found without a walk over
  // all of them, which a full relay of 10,000 devices would make for every
  // newcomer.
  struct Rank {
    std::size_t held;
    std::uint64_t oldest;
    std::string network;
    auto operator<=>(const Rank& other) const {
      if (held != other.held) return other.held <=> held;
      if (oldest != other.oldest) return oldest <=> other.oldest;
      return network <=> other.network;
    }
    bool operator==(const Rank&) const = default;
  };

  void add(std::uint64_t holder, const PlaceSource& from);
  void remove(std::uint64_t age);
  void rank(const std::string& network, const Ages& ages, bool in);
  // The age of the holder whose place goes in a full pool.
  std::uint64_t worst_standing(const Reopens* reopens, Reopens::Clock::time_point now) const;

  Limits limits_;
  std::uint64_t next_age_ = 0;
  std::map<std::uint64_t, Held> by_age_;
  std::unordered_map<std::uint64_t, std::uint64_t> age_of_;
  std::unordered_map<std::string, Ages> addresses_;
  std::unordered_map<std::string, Ages> networks_;
  std::set<Rank> ranks_;
};

}  // namespace quorvel::p2p::relay
