#include "control/server/watch_wakes.hpp"

#include <algorithm>

namespace quorvel::server {

std::shared_ptr<WatchWakes::Entry> WatchWakes::add(std::string network, const EndpointId& self,
                                                    const std::shared_ptr<Notifier>& wake) {
  std::shared_ptr<Entry> entry(new Entry(shared_from_this(), std::move(network), self, wake));
  std::lock_guard lock(mutex_);
  auto& net = networks_[entry->network_];
  net.all.insert(entry.get());
  net.every.insert(entry.get());
  net.showing[self].insert(entry.get());
  return entry;
}

void WatchWakes::show(Entry& entry, bool every, std::vector<EndpointId> ids) {
  std::erase(ids, entry.self_);
  std::lock_guard lock(mutex_);
  auto& net = networks_[entry.network_];
  if (every) net.every.insert(&entry);
  else net.every.erase(&entry);
  // Only the difference moves: a machine's list stays the same through most
  // changes.
  std::vector<EndpointId> gone, came;
  std::set_difference(entry.shown_.begin(), entry.shown_.end(), ids.begin(), ids.end(), std::back_inserter(gone));
  std::set_difference(ids.begin(), ids.end(), entry.shown_.begin(), entry.shown_.end(), std::back_inserter(came));
  for (const auto& id : gone) {
    auto it = net.showing.find(id);
    if (it == net.showing.end()) continue;
    it->second.erase(&entry);
    if (it->second.empty()) net.showing.erase(it);
  }
  for (const auto& id : came) net.showing[id].insert(&entry);
  entry.every_ = every;
  entry.shown_ = std::move(ids);
}

void WatchWakes::remove(Entry& entry) {
  std::lock_guard lock(mutex_);
  auto n = networks_.find(entry.network_);
  if (n == networks_.end()) return;
  auto& net = n->second;
  net.all.erase(&entry);
  net.every.erase(&entry);
  auto drop = [&](const EndpointId& id) {
    auto it = net.showing.find(id);
    if (it == net.showing.end()) return;
    it->second.erase(&entry);
    if (it->second.empty()) net.showing.erase(it);
  };
  drop(entry.self_);
  for (const auto& id : entry.shown_) drop(id);
  if (net.all.empty()) networks_.erase(n);
}

void WatchWakes::wake(const NetworkChange& change) {
  std::vector<std::shared_ptr<Notifier>> woken;
  {
    std::lock_guard lock(mutex_);
    auto n = networks_.find(change.network);
    if (n == networks_.end()) return;
    const auto& net = n->second;
    const auto take = [&](const std::unordered_set<Entry*>& entries) {
      for (Entry* e : entries) {
        if (auto wake = e->wake_.lock()) woken.push_back(std::move(wake));
      }
    };
    const EndpointId* one = nullptr;
    if (change.device) one = &*change.device;
    else if (change.joined && !change.joined->machines_may_see) one = &change.joined->id;
    if (!one) {
      take(net.all);
    } else {
      take(net.every);
      if (auto it = net.showing.find(*one); it != net.showing.end()) {
        for (Entry* e : it->second) {
          // A watch that sees every device was woken above already.
          if (e->every_) continue;
          if (auto wake = e->wake_.lock()) woken.push_back(std::move(wake));
        }
      }
    }
  }
  for (const auto& w : woken) w->notify_all();
}

}  // namespace quorvel::server
