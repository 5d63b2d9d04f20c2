/*
 * Scores networks and sites by their unfinished connections. note adds 1 and note_let_in takes 1
 * off, both after advance has rolled the windows; standing is const and rolls nothing, so count
 * allows for a window already over. All three maps share started_.
 */
#include "p2p/relay/reopens.hpp"

#include <algorithm>

namespace quorvel::p2p::relay {

void Reopens::advance(Clock::time_point now) {
  // After 45 seconds the current counts become the ones before; after 75 both are dropped. The new
  // window starts at now, not at the old one's end.
  if (now - started_ < window) return;
  // A window that ended long ago counts for nothing any more.
  const bool just_ended = now - started_ < 2 * window;
  for (Counts* counts : {&v4_networks_, &v6_networks_, &sites_}) {
    if (just_ended) {
      counts->before = std::move(counts->current);
    } else {
      counts->before.clear();
    }
    // A moved-from map has unspecified contents, so it is cleared as well.
    counts->current.clear();
  }
  started_ = now;
}

double Reopens::fading(Clock::time_point now) const {
  const auto into = std::chrono::duration<double>(now - started_) / std::chrono::duration<double>(window);
  return std::clamp(1.0 - into, 0.0, 1.0);
}

void Reopens::tally(Counts& counts, const std::string& key, double change) {
  if (key.empty()) return;
  // Once the map is full, keys already in it still change; only new ones are ignored.
  if (auto it = counts.current.find(key); it != counts.current.end()) {
    it->second += change;
  } else if (counts.current.size() < max_networks) {
    counts.current.emplace(key, change);
  }
}

void Reopens::tally(const PlaceSource& from, double change, Clock::time_point now) {
  advance(now);
  tally(networks(from), from.network, change);
  tally(sites_, from.site, change);
}

void Reopens::note(const PlaceSource& from, Clock::time_point now) { tally(from, 1, now); }
void Reopens::note_let_in(const PlaceSource& from, Clock::time_point now) { tally(from, -1, now); }

double Reopens::count(const Counts& counts, const std::string& key, Clock::time_point now) const {
  if (key.empty()) return 0;
  double out = 0;
  const bool current = now - started_ < window;
  if (auto it = counts.current.find(key); it != counts.current.end()) out += it->second;
  // No tally has rolled the window yet, so its counts fade as the previous ones would: 45 seconds
  // after the start, 6 counts as 3.
  if (!current) return out * fading(now - window);
  if (auto it = counts.before.find(key); it != counts.before.end()) out += it->second * fading(now);
  return out;
}

Standing Reopens::standing(const PlaceSource& from, Clock::time_point now) const {
  Standing out;
  out.network = count(networks(from), from.network, now);
  out.site = count(sites_, from.site, now);
  // Ten seconds into a window, 5 now and 6 before give 5 + 6 * 2/3 = 9, which is reopening.
  out.reopening = out.network >= reopening_count || out.site >= reopening_count;
  return out;
}

}  // namespace quorvel::p2p::relay
