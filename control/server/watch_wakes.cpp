/*
 * Keeps an index from devices to the watches that show them and wakes just the watches a change
 * can concern. add() enters a watch as seeing every device, show() later replaces that view, and
 * the entry's destructor calls remove(). The sets hold raw Entry pointers, which stay valid
 * because these methods share one mutex and an entry leaves the sets before its memory goes.
 * wake() collects notifiers under that mutex and notifies them after releasing it.
 */
#include "control/server/watch_wakes.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace quorvel::server {

namespace {

// Watches woken at once, before the next batch waits its turn.
constexpr std::size_t wake_batch = 256;

using Woken = std::vector<std::shared_ptr<Notifier>>;

// Notifies one batch and posts itself for the rest: of 600 watches, 0 to 255 are woken in the call
// itself, 256 to 511 and 512 to 599 in two posted turns. Without an executor there is nowhere to
// post, so one pass wakes them all.
void wake_from(std::shared_ptr<const Woken> woken, std::size_t from, boost::asio::any_io_executor executor) {
  const std::size_t end = executor ? std::min(woken->size(), from + wake_batch) : woken->size();
  for (std::size_t i = from; i < end; ++i) (*woken)[i]->notify_all();
  if (end == woken->size()) return;
  boost::asio::post(executor, [woken = std::move(woken), end, executor] { wake_from(woken, end, executor); });
}

}  // namespace

std::shared_ptr<WatchWakes::Entry> WatchWakes::add(std::string network, const EndpointId& self,
                                                    const std::shared_ptr<Notifier>& wake,
                                                    boost::asio::any_io_executor executor) {
  // Made before the lock is taken: should an insert below throw, the lock is released first and
  // the entry's destructor can then take the mutex in remove().
  std::shared_ptr<Entry> entry(new Entry(shared_from_this(), std::move(network), self, wake, std::move(executor)));
  std::lock_guard lock(mutex_);
  auto& net = networks_[entry->network_];
  net.all.insert(entry.get());
  net.every.insert(entry.get());
  net.showing[self].insert(entry.get());
  return entry;
}

void WatchWakes::show(Entry& entry, bool every, std::vector<EndpointId> ids) {
  // The watch's own device stays out of the list, so the difference below cannot drop the place
  // that add() gave it under showing; that one lasts until remove().
  std::erase(ids, entry.self_);
  std::lock_guard lock(mutex_);
  auto& net = networks_[entry.network_];
  if (every) net.every.insert(&entry);
  else net.every.erase(&entry);
  // Only the difference moves: a machine's list stays the same through most
  // changes.
  std::vector<EndpointId> gone, came;
  // set_difference needs both lists ascending: shown 1, 2, 3 and ids 2, 3, 4 give gone 1 and came
  // 4.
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
  auto woken = std::make_shared<Woken>();
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    auto n = networks_.find(change.network);
    if (n == networks_.end()) return;
    const auto& net = n->second;
    // An entry holds its notifier weakly, so a watch whose notifier is gone is passed over. The
    // first live one with an executor lends it to the later batches.
    const auto take_one = [&](const Entry& e) {
      auto wake = e.wake_.lock();
      if (!wake) return;
      woken->push_back(std::move(wake));
      if (!executor) executor = e.executor_;
    };
    const auto take = [&](const std::unordered_set<Entry*>& entries) {
      for (Entry* e : entries) take_one(*e);
    };
    const EndpointId* one = nullptr;
    // A notice with neither a device nor a join, or with just a join that machines may see, leaves
    // this null, and the whole network wakes.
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
          take_one(*e);
        }
      }
    }
  }
  wake_from(std::move(woken), 0, std::move(executor));
}

}  // namespace quorvel::server
