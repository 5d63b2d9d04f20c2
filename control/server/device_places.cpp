/*
 * Hands out numbered places from a bounded pool and, once it is full, moves one from the fullest
 * device to a newcomer. Three indexes, by number, by device and by count, change together under
 * one mutex, which the public methods take and the private ones expect to be held. A displaced
 * connection goes back to the caller, so nothing is closed under the lock.
 */
#include "control/server/device_places.hpp"

#include "p2p/endpoint.hpp"

namespace quorvel::server {

bool DevicePlaces::Place::idle() const {
  const auto open = conn.lock();
  return !open || open->open_streams() == 0;
}

std::optional<DevicePlaces::Taken> DevicePlaces::take(const proto::EndpointId& device,
                                                      std::weak_ptr<p2p::Connection> conn, PlaceHolder holder) {
  Taken taken;
  std::lock_guard lock(mutex_);
  const auto mine = of_device_.find(device);
  const std::size_t own = mine == of_device_.end() ? 0 : mine->second.size();
  // Checked before the pool's limit, so a device at its own limit displaces nobody.
  if (own >= (holder == PlaceHolder::website ? limits_.per_website : limits_.per_device)) return std::nullopt;
  if (places_.size() >= limits_.all) {
    const auto place = place_to_take(own);
    if (!place) return std::nullopt;
    // Locked before remove() destroys the weak pointer; null if that connection is already gone.
    taken.displaced = places_.at(*place).conn.lock();
    remove(*place);
  }
  taken.place = next_++;
  places_.emplace(taken.place, Place{device, std::move(conn)});
  auto& set = of_device_[device];
  // The count is part of the key, so the old pair must go before the set grows.
  if (!set.empty()) by_count_.erase({set.size(), device});
  set.insert(taken.place);
  by_count_.insert({set.size(), device});
  return taken;
}

std::optional<std::uint64_t> DevicePlaces::place_to_take(std::size_t own) const {
  if (by_count_.empty()) return std::nullopt;
  const auto& [most, fullest] = *by_count_.rbegin();
  // With own 1 and most 3, a move leaves 2 and 2; with most 2 it would only swap the two.
  if (most < own + 2) {
    // Every device holds one, as when more devices ask than there are
    // places: one that holds none takes the oldest idle place, which leaves
    // that place's device where the newcomer was.
    if (own > 0) return std::nullopt;
    for (const auto& [place, held] : places_)
      if (held.idle()) return place;
    return std::nullopt;
  }
  // Taking one of its places leaves it no smaller than the newcomer's.
  const auto& held = of_device_.at(fullest);
  for (const auto place : held)
    if (places_.at(place).idle()) return place;
  return *held.begin();
}

void DevicePlaces::remove(std::uint64_t place) {
  const auto it = places_.find(place);
  // Numbers are not reused, so a late give_back() of a displaced place does nothing.
  if (it == places_.end()) return;
  const proto::EndpointId device = it->second.device;
  places_.erase(it);
  auto& set = of_device_.at(device);
  by_count_.erase({set.size(), device});
  set.erase(place);
  if (set.empty()) {
    of_device_.erase(device);
  } else {
    by_count_.insert({set.size(), device});
  }
}

void DevicePlaces::give_back(std::uint64_t place) {
  std::lock_guard lock(mutex_);
  remove(place);
}

std::size_t DevicePlaces::held(const proto::EndpointId& device) const {
  std::lock_guard lock(mutex_);
  const auto it = of_device_.find(device);
  return it == of_device_.end() ? 0 : it->second.size();
}

std::size_t DevicePlaces::size() const {
  std::lock_guard lock(mutex_);
  return places_.size();
}

}  // namespace quorvel::server
