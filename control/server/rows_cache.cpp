#include "control/server/rows_cache.hpp"

#include "control/store/devices.hpp"
#include "control/store/rules.hpp"

namespace quorvel::server {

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

Refusable<std::shared_ptr<const NetworkRows>> network_rows(const ControlServer& server, std::string_view network) {
  auto cache = server.part<RowsCache>();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache->mutex);
    if (auto g = cache->generation.find(network); g != cache->generation.end()) generation = g->second;
    if (auto r = cache->rows.find(network); r != cache->rows.end() && r->second.first == generation) {
      return r->second.second;
    }
  }
  // Read after taking the generation: a change announced meanwhile moves it
  // on, and the next reader reads again.
  auto rows = std::make_shared<NetworkRows>();
  {
    auto locked = server.lock_store();
    auto devices = store::store_list_devices(locked, network);
    if (!devices) return refuse(answer_from_store_error(devices.error()));
    auto rules = store::store_rules(locked, network);
    if (!rules) return refuse(answer_from_store_error(rules.error()));
    auto trust = store::store_load_trust(locked, network);
    if (!trust) return refuse(answer_from_store_error(trust.error()));
    rows->devices = std::move(*devices);
    rows->rules = std::move(*rules);
    rows->trust = std::move(*trust);
  }
  std::shared_ptr<const NetworkRows> shared = rows;
  std::lock_guard lock(cache->mutex);
  auto& slot = cache->rows[std::string(network)];
  if (slot.second == nullptr || slot.first <= generation) slot = {generation, shared};
  return shared;
}

}  // namespace quorvel::server
