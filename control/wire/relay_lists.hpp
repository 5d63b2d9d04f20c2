#pragma once
// Relay lists as the control server keeps and passes them: texts, one entry
// each, a relay URL optionally followed by "#" and the access key the relay
// asks of its clients ("https://relay.lan:8443/#K3Y"). No text made here
// ever holds a key: people see the address part alone.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/store.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::wire {

using RelayList = std::vector<std::string>;
// The endpoint's relay settings, one per entry in list order; shared.
using RelayMap = std::shared_ptr<const std::vector<p2p::relay::RelaySetting>>;

// The public relays an endpoint uses when nobody chose relays, as texts.
RelayList default_relay_urls();

// The map of the list, or the first entry's refusal in the relay reader's words.
Result<RelayMap> relay_map_from_urls(const RelayList& relays);

// The addresses joined by ", ", without keys; "" for no entry.
std::string relay_list_text(std::span<const std::string> relays);

// What the relay door groups: the networks' own relay lists (each distinct
// stored list once, in ascending order of its text) and the server's list,
// or the public defaults when it has none. Both are read, and `group`
// called with them, under one hold of the store's lock.
template <class Group>
auto door_relay_inputs(store::Store& store, Group&& group)
    -> store::StoreResult<decltype(group(std::declval<std::span<const RelayList>>(),
                                         std::declval<std::span<const std::string>>()))> {
  auto locked = store.lock();
  auto networks = store::network_relay_lists(locked);
  if (!networks) return store::refuse(std::move(networks).error());
  auto own = store::store_relays(locked);
  if (!own) return store::refuse(std::move(own).error());
  if (own->empty()) *own = default_relay_urls();
  return group(std::span<const RelayList>(*networks), std::span<const std::string>(*own));
}

}  // namespace quorvel::wire
