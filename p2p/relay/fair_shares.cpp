#include "p2p/relay/fair_shares.hpp"

namespace quorvel::p2p::relay {

std::optional<std::uint64_t> FairShares::take(std::uint64_t holder, const PlaceSource& from, const Reopens* reopens,
                                              Reopens::Clock::time_point now) {
  std::optional<std::uint64_t> taken_from;
  auto make_room = [&](std::uint64_t age) {
    taken_from = by_age_.at(age).holder;
    remove(age);
  };
  const bool told_apart = !from.address.empty();
  if (told_apart) {
    if (auto it = addresses_.find(from.address); it != addresses_.end() && it->second.size() >= limits_.per_address)
      make_room(*it->second.begin());
    else if (auto net = networks_.find(from.network);
             net != networks_.end() && net->second.size() >= limits_.per_network)
      make_room(*net->second.begin());
  }
  if (!taken_from && by_age_.size() >= limits_.places && !by_age_.empty()) {
    const auto reopening = reopens ? oldest_reopening(*reopens, now) : std::nullopt;
    make_room(reopening ? *reopening : fullest_network_oldest());
  }
  const auto age = next_age_++;
  by_age_.emplace(age, Held{holder, from});
  age_of_[holder] = age;
  addresses_[from.address].insert(age);
  networks_[from.network].insert(age);
  return taken_from;
}

bool FairShares::has_room(const PlaceSource& from) const {
  if (by_age_.size() >= limits_.places) return false;
  if (from.address.empty()) return true;
  const auto held = [](const std::unordered_map<std::string, Ages>& groups, const std::string& key) {
    const auto it = groups.find(key);
    return it == groups.end() ? std::size_t{0} : it->second.size();
  };
  return held(addresses_, from.address) < limits_.per_address && held(networks_, from.network) < limits_.per_network;
}

bool FairShares::give_back(std::uint64_t holder) {
  const auto it = age_of_.find(holder);
  if (it == age_of_.end()) return false;
  remove(it->second);
  return true;
}

void FairShares::remove(std::uint64_t age) {
  const auto it = by_age_.find(age);
  if (it == by_age_.end()) return;
  auto forget = [age](std::unordered_map<std::string, Ages>& groups, const std::string& key) {
    auto group = groups.find(key);
    if (group == groups.end()) return;
    group->second.erase(age);
    if (group->second.empty()) groups.erase(group);
  };
  forget(addresses_, it->second.from.address);
  forget(networks_, it->second.from.network);
  age_of_.erase(it->second.holder);
  by_age_.erase(it);
}

// Only when the pool is full; the networks are at most as many as places.
std::uint64_t FairShares::fullest_network_oldest() const {
  const Ages* fullest = nullptr;
  for (const auto& [key, ages] : networks_) {
    if (!fullest || ages.size() > fullest->size() ||
        (ages.size() == fullest->size() && *ages.begin() < *fullest->begin()))
      fullest = &ages;
  }
  return *fullest->begin();
}

// The oldest holder of a source that is reopening, among the oldest
// holders (under a flood that reopens, those are its own); none when none of
// them is. A bounded walk: it runs under the pool's lock for every newcomer.
std::optional<std::uint64_t> FairShares::oldest_reopening(const Reopens& reopens,
                                                          Reopens::Clock::time_point now) const {
  constexpr std::size_t most_looked_at = 64;
  std::size_t looked = 0;
  for (const auto& [age, held] : by_age_) {
    if (++looked > most_looked_at) break;
    if (!held.from.network.empty() && reopens.reopening(held.from, now)) return age;
  }
  return std::nullopt;
}

}  // namespace quorvel::p2p::relay
