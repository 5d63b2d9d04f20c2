#pragma once
// Which sources keep reopening connections: how many of their connections
// ended before they got anywhere (no request was read on them: their place
// went to a newer one, they ran out of time, or the client left after its
// hello) in about the last thirty seconds, less those of their connections
// that were let in as devices. A real client's connections get somewhere; a
// client that opens one as soon as the last is closed makes the relay start
// handshake after handshake for nothing, and once its network counts as
// reopening, its handshakes wait for turns of their own
// (handshake_turns.hpp) and its places are the first to go to a newcomer
// (fair_shares.hpp). A network whose devices get in is no flood, however many
// of them there are (an office's behind its one NAT): what some of them end
// unfinished on their way in, their places taken under a flood or their
// time run out, is outweighed by those that got in, and it stands better
// than a flood's networks, whose connections never get in without the
// relay's access key.
//
// Each network is counted (place_source.hpp), and each IPv6 /48 as well: a
// client that spreads its connections over the /64s of a site, each of them
// too rarely to count, reopens as the site. Two windows of thirty seconds,
// the current one and the one before, whose count fades as the current one
// fills: a network's count is never swept, it goes with its window. Of each
// kind (IPv4 networks, IPv6 networks, sites) at most `max_networks` are
// counted a window, so that one kind that overflows leaves the others
// counted; one beyond them counts as quiet until the next window.

#include <chrono>
#include <compare>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "p2p/relay/place_source.hpp"

namespace quorvel::p2p::relay {

// How a source stands: whether it keeps reopening connections, and then how
// many of its connections ended unfinished lately, less those let in, of its
// network and of its site. Less stands better; below 0, it is a source of
// devices.
struct Standing {
  bool reopening = false;
  double network = 0;
  double site = 0;
  auto operator<=>(const Standing&) const = default;
};

class Reopens {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{30};
  static constexpr std::size_t max_networks = 16'384;
  // Unfinished connections in a window, less those let in, from which a
  // network or a site is reopening.
  static constexpr double reopening_count = 8;

  // A connection from `from` ended unfinished.
  void note(const PlaceSource& from, Clock::time_point now);
  // A connection from `from` was let in as a device.
  void note_let_in(const PlaceSource& from, Clock::time_point now);
  Standing standing(const PlaceSource& from, Clock::time_point now) const;
  bool reopening(const PlaceSource& from, Clock::time_point now) const { return standing(from, now).reopening; }

 private:
  // Unfinished less let in, of one network or site in one window.
  struct Counts {
    std::unordered_map<std::string, double> current, before;
  };

  void advance(Clock::time_point now);
  // How much of the window before still counts at `now`.
  double fading(Clock::time_point now) const;
  void tally(const PlaceSource& from, double change, Clock::time_point now);
  void tally(Counts& counts, const std::string& key, double change);
  double count(const Counts& counts, const std::string& key, Clock::time_point now) const;
  // An IPv4 or an IPv6 network's counts: a source has a site only in IPv6.
  Counts& networks(const PlaceSource& from) { return from.site.empty() ? v4_networks_ : v6_networks_; }
  const Counts& networks(const PlaceSource& from) const { return from.site.empty() ? v4_networks_ : v6_networks_; }

  Clock::time_point started_{};
  Counts v4_networks_, v6_networks_, sites_;
};

}  // namespace quorvel::p2p::relay
