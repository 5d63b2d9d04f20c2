#include "control/server/rows_cache.hpp"

#include <algorithm>

#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/rules.hpp"

namespace quorvel::server {

void NetworkRows::index() {
  by_id_.clear();
  by_id_.reserve(devices.size());
  expiries.clear();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    by_id_.emplace(devices[i].device.id, i);
    if (devices[i].device.expires_ms) expiries.push_back(*devices[i].device.expires_ms);
  }
  std::sort(expiries.begin(), expiries.end());
}

const store::StoredDevice* NetworkRows::find(const EndpointId& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &devices[it->second];
}

std::optional<std::uint64_t> NetworkRows::next_expiry(std::uint64_t now_ms) const {
  auto it = std::upper_bound(expiries.begin(), expiries.end(), now_ms);
  if (it == expiries.end()) return std::nullopt;
  return *it;
}

void next_generation(const ControlServer& server, std::string_view network) {
  auto cache = server.part<RowsCache>();
  std::lock_guard lock(cache->mutex);
  auto it = cache->generation.find(network);
  if (it == cache->generation.end()) {
    cache->generation.emplace(std::string(network), 1);
  } else {
    ++it->second;
  }
}

namespace {

Refusable<std::shared_ptr<const NetworkRows>> read_rows(store::LockedStore& locked, std::string_view network) {
  auto rows = std::make_shared<NetworkRows>();
  auto devices = store::store_list_stored_devices(locked, network);
  if (!devices) return refuse(answer_from_store_error(devices.error()));
  auto rules = store::store_rules(locked, network);
  if (!rules) return refuse(answer_from_store_error(rules.error()));
  auto trust = store::store_load_trust(locked, network);
  if (!trust) return refuse(answer_from_store_error(trust.error()));
  rows->devices = std::move(*devices);
  rows->rules = std::move(*rules);
  rows->trust = std::move(*trust);
  rows->index();
  return rows;
}

Refusable<std::shared_ptr<const WatchRows>> read_watch_rows(store::LockedStore& locked, std::string_view network) {
  auto watch = std::make_shared<WatchRows>();
  auto relays = relays_for_network(locked, network);
  if (!relays) return refuse(std::move(relays).error());
  auto settings = store::store_settings_row(locked, network);
  if (!settings) return refuse(answer_from_store_error(settings.error()));
  auto is_signed = store::store_has_signed_rules(locked, network);
  if (!is_signed) return refuse(answer_from_store_error(is_signed.error()));
  auto policy = store::store_run_as_policy(locked, network);
  if (!policy) return refuse(answer_from_store_error(policy.error()));
  auto sealed = store::store_network_sealed_passwords(locked, network);
  if (!sealed) return refuse(answer_from_store_error(sealed.error()));
  watch->relays = std::move(*relays);
  watch->reports = settings->reports;
  watch->is_signed = *is_signed;
  watch->run_as_policy = std::move(*policy);
  watch->sealed = std::move(*sealed);
  return watch;
}

// The rows (and with `with_watch` the watch rows) of the network, read again
// when the slot is older than the generation or the file changed under us.
Refusable<WatchInputs> load(const ControlServer& server, std::string_view network, bool with_watch) {
  auto cache = server.part<RowsCache>();
  std::uint64_t generation = 0;
  RowsCache::Slot slot;
  {
    std::lock_guard lock(cache->mutex);
    if (auto g = cache->generation.find(network); g != cache->generation.end()) generation = g->second;
    if (auto s = cache->slots.find(network); s != cache->slots.end()) slot = s->second;
  }
  // The generation is taken before the store is read: a change announced
  // meanwhile moves it on, and the next reader reads again.
  {
    auto locked = server.lock_store();
    auto version = locked.db().data_version();
    if (!version) return refuse(storage_error(store::StoreError::db(version.error().text())));
    if (!slot.rows || slot.generation != generation || slot.data_version != *version) {
      slot = RowsCache::Slot{generation, *version, nullptr, nullptr};
      auto rows = read_rows(locked, network);
      if (!rows) return refuse(std::move(rows).error());
      slot.rows = std::move(*rows);
    }
    if (with_watch && !slot.watch) {
      auto watch = read_watch_rows(locked, network);
      if (!watch) return refuse(std::move(watch).error());
      slot.watch = std::move(*watch);
    }
  }
  WatchInputs inputs{slot.rows, slot.watch};
  std::lock_guard lock(cache->mutex);
  auto& kept = cache->slots[std::string(network)];
  const auto age = [](const RowsCache::Slot& s) { return std::pair(s.generation, s.data_version); };
  if (!kept.rows || age(kept) < age(slot)) {
    kept = std::move(slot);
  } else if (age(kept) == age(slot) && !kept.watch) {
    kept.watch = std::move(slot.watch);
  }
  return inputs;
}

}  // namespace

Refusable<std::shared_ptr<const NetworkRows>> network_rows(const ControlServer& server, std::string_view network) {
  auto inputs = load(server, network, false);
  if (!inputs) return refuse(std::move(inputs).error());
  return std::move(inputs->rows);
}

Refusable<WatchInputs> watch_inputs(const ControlServer& server, std::string_view network) {
  return load(server, network, true);
}

}  // namespace quorvel::server
