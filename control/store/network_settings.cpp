/*
 * Chooses the reporting switches a network follows: store_network_settings loads the signed rules
 * and the settings row and lets reports_in_force decide between them.
 */
#include "control/store/network_settings.hpp"

#include "control/store/networks.hpp"

namespace quorvel::store {

proto::Reports reports_in_force(const std::optional<Known>& rules, const proto::NetworkSettings& row) {
  return rules ? rules->document.settings.reports : row.reports;
}

StoreResult<proto::Reports> store_network_settings(LockedStore& store, std::string_view network) {
  // Both are loaded in any case, so a failure to read either one fails the call.
  auto rules = store_load_trust(store, network);
  if (!rules) return refuse(std::move(rules).error());
  auto row = store_settings_row(store, network);
  if (!row) return refuse(std::move(row).error());
  return reports_in_force(*rules, *row);
}

}  // namespace quorvel::store
