/*
 * Keeps one shared copy of a network's rows in memory and goes back to the store only as far as
 * changes demand. Writers call next_generation or device_row_changed, which move the generation on
 * and note what changed. Readers enter through network_rows or watch_inputs into load, which
 * compares the slot's generation and data version with the current ones, then reuses, patches or
 * rereads. Both sides meet in RowsCache under its mutex; where load holds both locks, it takes the
 * store's first.
 */
#include "control/server/rows_cache.hpp"

#include <algorithm>

#include "control/server/shared_views.hpp"
#include "control/store/devices.hpp"
#include "control/store/network_settings.hpp"
#include "control/store/networks.hpp"
#include "control/store/rules.hpp"

namespace quorvel::server {

// Builds a new map instead of altering the old one, since with_devices lets several rows share
// by_id_. Until this has run, position finds nothing.
void NetworkRows::index() {
  auto by_id = std::make_shared<KeyMap<std::size_t>>();
  by_id->reserve(devices.size());
  expiries.clear();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    by_id->emplace(devices[i]->device.id, i);
    if (devices[i]->device.expires_ms) expiries.push_back(*devices[i]->device.expires_ms);
  }
  std::sort(expiries.begin(), expiries.end());
  by_id_ = std::move(by_id);
}

std::optional<std::size_t> NetworkRows::position(const EndpointId& id) const {
  if (!by_id_) return std::nullopt;
  auto it = by_id_->find(id);
  if (it == by_id_->end()) return std::nullopt;
  return it->second;
}

const store::StoredDevice* NetworkRows::find(const EndpointId& id) const {
  auto at = position(id);
  return at ? devices[*at].get() : nullptr;
}

std::optional<std::uint64_t> NetworkRows::next_expiry(std::uint64_t now_ms) const {
  // Strictly later than now_ms: with expiries 100 and 200, a now of 100 gives 200 and a now of 200
  // gives none. The search relies on the sort in index.
  auto it = std::upper_bound(expiries.begin(), expiries.end(), now_ms);
  if (it == expiries.end()) return std::nullopt;
  return *it;
}

std::shared_ptr<NetworkRows> NetworkRows::with_devices(const std::vector<store::StoredDevice>& changed) const {
  auto out = std::make_shared<NetworkRows>();
  out->devices = devices;
  out->rules = rules;
  out->trust = trust;
  out->expiries = expiries;
  out->by_id_ = by_id_;
  bool expiry_moved = false;
  for (const auto& d : changed) {
    auto at = position(d.device.id);
    // A device that is new or of another network does not fit the shared positions; on null, load
    // reads all rows.
    if (!at || devices[*at]->network != d.network) return nullptr;
    expiry_moved = expiry_moved || devices[*at]->device.expires_ms != d.device.expires_ms;
    out->devices[*at] = std::make_shared<const store::StoredDevice>(d);
  }
  // Gaining, losing or shifting an expiry makes the copied list stale. A new last-seen time alone
  // skips this pass over all devices.
  if (expiry_moved) out->index();
  for (const auto& [key, answer] : rules_answers.all()) out->rules_answers.keep(key, answer);
  return out;
}

namespace {

// Device changes kept before a network's rows are read whole again.
constexpr std::size_t max_device_changes = 4096;

}  // namespace

void next_generation(const ControlServer& server, std::string_view network) {
  auto cache = server.part<RowsCache>();
  std::lock_guard lock(cache->mutex);
  auto it = cache->changes.find(network);
  if (it == cache->changes.end()) it = cache->changes.emplace(std::string(network), RowsCache::Changes{}).first;
  auto& changes = it->second;
  // A slot at generation 7 finds whole_at 8 after this and cannot be patched, so the older device
  // notes have no more use.
  changes.whole_at = ++changes.generation;
  changes.devices.clear();
}

void device_row_changed(const ControlServer& server, std::string_view network, const EndpointId& id) {
  auto cache = server.part<RowsCache>();
  std::lock_guard lock(cache->mutex);
  auto it = cache->changes.find(network);
  if (it == cache->changes.end()) it = cache->changes.emplace(std::string(network), RowsCache::Changes{}).first;
  auto& changes = it->second;
  ++changes.generation;
  // At 4096 notes the list is dropped and this change counts as a whole one, which bounds memory
  // at the price of a full read.
  if (changes.devices.size() >= max_device_changes) {
    changes.whole_at = changes.generation;
    changes.devices.clear();
  } else {
    // The generation only grows, under the mutex, so the list stays sorted for the binary search
    // in devices_changed_since.
    changes.devices.emplace_back(changes.generation, id);
  }
}

namespace {

// The caller holds the store's lock across all three reads. If one fails the whole is refused, so
// half-filled rows do not reach the cache.
Refusable<std::shared_ptr<const NetworkRows>> read_rows(store::LockedStore& locked, std::string_view network) {
  auto rows = std::make_shared<NetworkRows>();
  auto devices = store::store_list_stored_devices(locked, network);
  if (!devices) return refuse(answer_from_store_error(devices.error()));
  auto rules = store::store_rules(locked, network);
  if (!rules) return refuse(answer_from_store_error(rules.error()));
  auto trust = store::store_load_trust(locked, network);
  if (!trust) return refuse(answer_from_store_error(trust.error()));
  rows->devices.reserve(devices->size());
  for (auto& d : *devices) rows->devices.push_back(std::make_shared<const store::StoredDevice>(std::move(d)));
  rows->rules = std::move(*rules);
  rows->trust = std::move(*trust);
  rows->index();
  return rows;
}

Refusable<std::shared_ptr<const WatchRows>> read_watch_rows(store::LockedStore& locked, std::string_view network) {
  auto watch = std::make_shared<WatchRows>();
  auto relays = relays_for_network(locked, network);
  if (!relays) return refuse(std::move(relays).error());
  // A network with signed rules follows their reporting switches, not its row's.
  auto reports = store::store_network_settings(locked, network);
  if (!reports) return refuse(answer_from_store_error(reports.error()));
  auto is_signed = store::store_has_signed_rules(locked, network);
  if (!is_signed) return refuse(answer_from_store_error(is_signed.error()));
  auto policy = store::store_run_as_policy(locked, network);
  if (!policy) return refuse(answer_from_store_error(policy.error()));
  auto sealed = store::store_network_sealed_passwords(locked, network);
  if (!sealed) return refuse(answer_from_store_error(sealed.error()));
  watch->relays = std::move(*relays);
  watch->reports = *reports;
  watch->is_signed = *is_signed;
  watch->run_as_policy = std::move(*policy);
  watch->sealed = std::move(*sealed);
  return watch;
}

// Only devices' own rows changed since `since`: their ids (none when more
// changed, or when nothing did).
std::optional<std::vector<EndpointId>> devices_changed_since(const RowsCache::Changes& changes, std::uint64_t since) {
  // Equal is fine: rows read at generation whole_at already hold that change.
  if (changes.whole_at > since) return std::nullopt;
  auto first = std::upper_bound(changes.devices.begin(), changes.devices.end(), since,
                                [](std::uint64_t g, const auto& change) { return g < change.first; });
  std::vector<EndpointId> ids;
  for (auto it = first; it != changes.devices.end(); ++it) ids.push_back(it->second);
  // With since 5 and notes (4,A), (6,B), (7,A), (8,B), the search starts at 6 and this leaves A
  // and B once each, so each record is read once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The rows (and with `with_watch` the watch rows) of the network, read again
// when the slot is older than the generation or the file changed under us.
// The slot is looked at and replaced under the store's lock, so that of the
// watches that wake together only the first reads the store.
Refusable<WatchInputs> load(const ControlServer& server, std::string_view network, bool with_watch,
                            bool after_notice = false) {
  auto cache = server.part<RowsCache>();
  // Takes only the cache's mutex and lets go of it before the store's lock is asked for. Without a
  // current slot it falls through to the full check.
  if (after_notice) {
    std::lock_guard lock(cache->mutex);
    const auto c = cache->changes.find(network);
    const auto s = cache->slots.find(network);
    if (c != cache->changes.end() && s != cache->slots.end() && s->second.rows &&
        s->second.generation == c->second.generation && (!with_watch || s->second.watch)) {
      return WatchInputs{s->second.rows, s->second.watch};
    }
  }
  auto locked = server.lock_store();
  auto version = locked.db().data_version();
  if (!version) return refuse(storage_error(store::StoreError::db(version.error().text())));
  // The generation is taken before the store is read: a change announced
  // meanwhile moves it on, and the next reader reads again.
  std::uint64_t generation = 0;
  RowsCache::Slot slot;
  std::optional<std::vector<EndpointId>> changed;
  {
    std::lock_guard lock(cache->mutex);
    RowsCache::Changes none;
    const auto c = cache->changes.find(network);
    const RowsCache::Changes& changes = c == cache->changes.end() ? none : c->second;
    generation = changes.generation;
    if (auto s = cache->slots.find(network); s != cache->slots.end()) slot = s->second;
    if (slot.rows && slot.data_version == *version) {
      // When only the watch rows are missing, neither this nor the next line applies: the rows are
      // kept and just the watch part is read further down.
      if (slot.generation == generation && (!with_watch || slot.watch)) return WatchInputs{slot.rows, slot.watch};
      // Left empty when the data version differs, because another process's commit leaves no notes
      // here; then all rows are read.
      if (slot.generation != generation) changed = devices_changed_since(changes, slot.generation);
    }
  }
  if (!slot.rows || slot.generation != generation || slot.data_version != *version) {
    std::shared_ptr<const NetworkRows> patched;
    if (changed) {
      std::vector<store::StoredDevice> rows;
      for (const auto& id : *changed) {
        auto read = store::store_get_device(locked, id);
        if (!read) return refuse(answer_from_store_error(read.error()));
        // A device deleted since leaves fewer records than ids, which fails the size check below
        // and leads to a full read.
        if (!*read) break;
        rows.push_back(std::move(**read));
      }
      if (rows.size() == changed->size()) {
        if (auto next = slot.rows->with_devices(rows)) {
          patch_views(server, *slot.rows, *next, *changed);
          patched = std::move(next);
        }
      }
    }
    // Watch rows survive a patch, since only device records changed. A full read drops them, and
    // they are read again when wanted.
    auto watch = patched ? slot.watch : nullptr;
    slot = RowsCache::Slot{generation, *version, std::move(patched), std::move(watch)};
    if (!slot.rows) {
      auto rows = read_rows(locked, network);
      if (!rows) return refuse(std::move(rows).error());
      slot.rows = std::move(*rows);
    }
  }
  if (with_watch && !slot.watch) {
    auto watch = read_watch_rows(locked, network);
    if (!watch) return refuse(std::move(watch).error());
    slot.watch = std::move(*watch);
  }
  // The store's lock is still held, so no other load has replaced the slot. If the generation
  // moved on during the reads, the slot keeps the older number and the next load finds it stale.
  std::lock_guard lock(cache->mutex);
  cache->slots[std::string(network)] = slot;
  return WatchInputs{slot.rows, slot.watch};
}

}  // namespace

Refusable<std::shared_ptr<const NetworkRows>> network_rows(const ControlServer& server, std::string_view network,
                                                           bool after_notice) {
  // Asks for no watch rows; a slot filled this way gets them on a later watch_inputs call.
  auto inputs = load(server, network, false, after_notice);
  if (!inputs) return refuse(std::move(inputs).error());
  return std::move(inputs->rows);
}

Refusable<WatchInputs> watch_inputs(const ControlServer& server, std::string_view network, bool after_notice) {
  return load(server, network, true, after_notice);
}

}  // namespace quorvel::server
