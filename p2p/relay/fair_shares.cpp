#include "p2p/relay/fair_shares.hpp"

namespace quorvel::p2p::relay {

std::optional<std::uint64_t> FairShares::take(std::uint64_t holder, const PlaceSource& from, const Reopens* reopens,
                                              Reopens::Clock::time_point now, bool* behind_its_own) {
  std::optional<std::uint64_t> taken_from;
  auto make_room = [&](std::uint64_t age) {
    taken_from = by_age_.at(age).holder;
    remove(age);
  };
  const bool told_apart = !from.address.empty();
  if (told_apart && reopens && reopens->reopening(from, now)) {
    if (auto it = addresses_.find(from.address); it != addresses_.end() && it->second.size() >= limits_.per_address)
      make_room(*it->second.begin());
    else if (auto net = networks_.find(from.network);
             net != networks_.end() && net->second.size() >= limits_.per_network)
      make_room(*net->second.begin());
  }
  if (!taken_from && by_age_.size() >= limits_.places && !by_age_.empty()) {
    const auto worst = worst_standing(reopens, now);
    // A newcomer that stands worse than the worst of them takes no place:
    // a flood's connection, however few of its network's came before it,
    // does not end one of a network whose devices get in. Nor does one take
    // the place of its own network's older one, which came before it on its
    // way in (its network does not keep reopening, or it would have given
    // up its own above; one that stalls runs out of time, and counts).
    if (reopens && told_apart) {
      const auto& held = by_age_.at(worst);
      const bool own = held.from.network == from.network;
      if (own || (!held.from.network.empty() && reopens->standing(from, now) > reopens->standing(held.from, now))) {
        if (behind_its_own) *behind_its_own = own;
        return holder;
      }
    }
    make_room(worst);
  }
  add(holder, from);
  return taken_from;
}

FairShares::Fair FairShares::take_fairly(std::uint64_t holder, const PlaceSource& from) {
  Fair out;
  if (by_age_.size() >= limits_.places) {
    // Sources not told apart are one source, which takes from nobody.
    if (from.address.empty() || ranks_.empty()) return out;
    const auto& fullest = *ranks_.begin();
    if (fullest.held <= held_by_network(from.network) + 1) return out;
    out.displaced = by_age_.at(fullest.oldest).holder;
    remove(fullest.oldest);
  }
  add(holder, from);
  out.taken = true;
  return out;
}

std::size_t FairShares::held_by_network(const std::string& network) const {
  const auto it = networks_.find(network);
  return it == networks_.end() ? 0 : it->second.size();
}

bool FairShares::give_back(std::uint64_t holder) {
  const auto it = age_of_.find(holder);
  if (it == age_of_.end()) return false;
  remove(it->second);
  return true;
}

void FairShares::add(std::uint64_t holder, const PlaceSource& from) {
  const auto age = next_age_++;
  by_age_.emplace(age, Held{holder, from});
  age_of_[holder] = age;
  addresses_[from.address].insert(age);
  auto& network = networks_[from.network];
  rank(from.network, network, false);
  network.insert(age);
  rank(from.network, network, true);
}

void FairShares::remove(std::uint64_t age) {
  const auto it = by_age_.find(age);
  if (it == by_age_.end()) return;
  const auto& from = it->second.from;
  if (auto address = addresses_.find(from.address); address != addresses_.end()) {
    address->second.erase(age);
    if (address->second.empty()) addresses_.erase(address);
  }
  if (auto network = networks_.find(from.network); network != networks_.end()) {
    rank(from.network, network->second, false);
    network->second.erase(age);
    if (network->second.empty()) {
      networks_.erase(network);
    } else {
      rank(from.network, network->second, true);
    }
  }
  age_of_.erase(it->second.holder);
  by_age_.erase(it);
}

void FairShares::rank(const std::string& network, const Ages& ages, bool in) {
  if (ages.empty()) return;
  const Rank r{ages.size(), *ages.begin(), network};
  if (in) {
    ranks_.insert(r);
  } else {
    ranks_.erase(r);
  }
}

// A bounded walk over the oldest holders (under a flood, those are its own):
// it runs under the pool's lock for every newcomer.
std::uint64_t FairShares::worst_standing(const Reopens* reopens, Reopens::Clock::time_point now) const {
  const std::uint64_t fullest = ranks_.begin()->oldest;
  if (!reopens) return fullest;
  auto standing_of = [&](const Held& held) {
    return held.from.network.empty() ? Standing{} : reopens->standing(held.from, now);
  };
  std::uint64_t worst = fullest;
  Standing stands = standing_of(by_age_.at(fullest));
  constexpr std::size_t most_looked_at = 64;
  std::size_t looked = 0;
  for (const auto& [age, held] : by_age_) {
    if (++looked > most_looked_at) break;
    const auto standing = standing_of(held);
    if (standing.reopening) return age;
    if (standing > stands) {
      worst = age;
      stands = standing;
    }
  }
  return worst;
}

}  // namespace quorvel::p2p::relay
