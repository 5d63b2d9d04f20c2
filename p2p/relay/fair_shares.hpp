#pragma once
// A bounded pool of places (connections that are not let in yet, TLS
// handshakes under way) shared fairly by where its holders come from
// (place_source.hpp), so that a few addresses cannot take it all and keep
// everybody else out.
//
// Each address
// and each network may hold a share of the places; beyond it, or when the
// pool is full, a newcomer is never refused: it takes the place of the
// oldest holder of its own address or network, or, when the pool is full,
// of the network that holds the most places (the oldest holder among those
// that hold equally many). A place held longest is the one most likely
// stalled: a real client's handshake takes a few round trips. But in a full
// pool a source that keeps reopening connections (reopens.hpp) loses its
// places first, the oldest of them: its connections come again as soon as
// they go, a newcomer's would not.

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
  // whose place it took, which the caller closes; none when a place was free.
  // Without `reopens` no source counts as reopening.
  std::optional<std::uint64_t> take(std::uint64_t holder, const PlaceSource& from, const Reopens* reopens = nullptr,
                                    Reopens::Clock::time_point now = {});
  // Whether a place for `from` is free now, within its address's and its
  // network's shares, so that take() would displace nobody.
  bool has_room(const PlaceSource& from) const;
  // False when `holder` holds no place (any more).
  bool give_back(std::uint64_t holder);

  std::size_t size() const { return by_age_.size(); }

 private:
  struct Held {
    std::uint64_t holder;
    PlaceSource from;
  };
  using Ages = std::set<std::uint64_t>;  // order of taking, oldest first

  void remove(std::uint64_t age);
  std::uint64_t fullest_network_oldest() const;
  std::optional<std::uint64_t> oldest_reopening(const Reopens& reopens, Reopens::Clock::time_point now) const;

  Limits limits_;
  std::uint64_t next_age_ = 0;
  std::map<std::uint64_t, Held> by_age_;
  std::unordered_map<std::uint64_t, std::uint64_t> age_of_;
  std::unordered_map<std::string, Ages> addresses_;
  std::unordered_map<std::string, Ages> networks_;
};

}  // namespace quorvel::p2p::relay
