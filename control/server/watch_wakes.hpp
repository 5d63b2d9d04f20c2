#pragma once
// Which control watches a notice of a change wakes, found without asking
// every watch. Each watch keeps an entry here: its network, its own device,
// and what the state it sent last showed (every device, or a machine's list
// of devices). A notice about one device wakes the watches that show it and
// those that see every device; a join that no machine can see wakes those
// and the new device's own; any other notice wakes every watch of the
// network. So a device coming or going costs the watches that can see it,
// not every watch of the server: with thousands of machines watching, each
// of their connections would otherwise ask all the others once.
//
// A notice that wakes many watches wakes them a batch at a time, each batch
// queued behind the work of the one before: thousands of rebuilds queued at
// once would hold up the acknowledgements that the connections read
// meanwhile, and the senders would time them out and send again.
//
// The watch still reads every notice from the broadcast and judges it
// itself (watch.cpp); this only decides whom a notice wakes. An entry's
// list is replaced after the state is sent, before the watch reads the
// notices that came meanwhile, so none that concerns it goes unread.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/notifier.hpp"
#include "control/server/control_server.hpp"

namespace quorvel::server {

class WatchWakes : public std::enable_shared_from_this<WatchWakes> {
 public:
  class Entry;
  // The entry of a watch of `network` by `self`, which runs on `executor`;
  // it sees every device until show() says otherwise. It leaves the index
  // when it is destroyed.
  std::shared_ptr<Entry> add(std::string network, const EndpointId& self, const std::shared_ptr<Notifier>& wake,
                             boost::asio::any_io_executor executor = {});
  // What the watch's last state showed: every device, or `ids` (ascending).
  void show(Entry& entry, bool every, std::vector<EndpointId> ids);
  // Wakes the watches `change` can concern.
  void wake(const NetworkChange& change);

 private:
  struct Network {
    std::unordered_set<Entry*> all;
    std::unordered_set<Entry*> every;  // the watches that see every device
    // Per device the watches that show it; a watch's own device among them.
    KeyMap<std::unordered_set<Entry*>> showing;
  };
  void remove(Entry& entry);

  std::mutex mutex_;
  std::unordered_map<std::string, Network> networks_;
};

class WatchWakes::Entry {
 public:
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { owner_->remove(*this); }

 private:
  friend class WatchWakes;
  Entry(std::shared_ptr<WatchWakes> owner, std::string network, const EndpointId& self,
        const std::shared_ptr<Notifier>& wake, boost::asio::any_io_executor executor)
      : owner_(std::move(owner)), network_(std::move(network)), self_(self), wake_(wake),
        executor_(std::move(executor)) {}
  std::shared_ptr<WatchWakes> owner_;
  const std::string network_;
  const EndpointId self_;
  const std::weak_ptr<Notifier> wake_;
  const boost::asio::any_io_executor executor_;  // empty when unknown
  bool every_ = true;
  std::vector<EndpointId> shown_;  // ascending, without self_
};

}  // namespace quorvel::server
