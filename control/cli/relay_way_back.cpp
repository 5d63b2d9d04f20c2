/*
 * Works out, before a relay change is stored, which networks' devices could lose the control
 * plane, and prints a warning for each such network. A first pass gathers every relay where the
 * control plane will be found after the change; a second compares that set with the relays each
 * network's devices know now. The passes cannot be merged, since a relay named by one network also
 * counts as a meeting place for the others. The store is only read, and relays are compared by
 * key, not by text.
 */
#include "control/cli/relay_way_back.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "control/cli/output.hpp"
#include "control/server/families.hpp"
#include "control/services/door_relays.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/wire/relay_lists.hpp"

namespace quorvel::control {
namespace {

using Keys = std::vector<services::RelayKey>;

// Adds to the keys already there, each key once, and skips texts that yield none. Keeping them
// distinct matters because the size of such a list is compared with a count of relays later.
void add_keys(Keys& keys, const std::vector<std::string>& relays) {
  for (const auto& text : relays)
    if (auto key = services::relay_url_key(text); key && std::find(keys.begin(), keys.end(), *key) == keys.end())
      keys.push_back(std::move(*key));
}

// The texts of `relays` whose relay is none of `keys`, each relay once.
std::vector<std::string> left_out(const std::vector<std::string>& relays, const Keys& keys) {
  std::vector<std::string> out;
  Keys taken;
  for (const auto& text : relays) {
    auto key = services::relay_url_key(text);
    if (!key || std::find(keys.begin(), keys.end(), *key) != keys.end()) continue;
    if (std::find(taken.begin(), taken.end(), *key) != taken.end()) continue;
    taken.push_back(std::move(*key));
    // The text is kept, not the key, because the warning prints it; of several spellings of one
    // relay the first stays.
    out.push_back(text);
  }
  return out;
}

}  // namespace

Result<void> warn_of_no_way_back(store::LockedStore& locked, const RelayChange& change) {
  const auto control_now = QV_TRY(store::as_result(store::store_relays(locked)));
  // No planned list means that the server's relays stay as they are, whereas an empty one means
  // that none are left.
  const auto control_after = change.control.value_or(control_now);
  const auto named = QV_TRY(store::as_result(store::store_control_addrs(locked)));
  const auto ids = QV_TRY(store::as_result(store::store_network_ids(locked)));
  struct Network {
    std::string id, name;
    store::OwnRelays now, after;
  };
  std::vector<Network> networks;
  Keys places;
  add_keys(places, control_after);
  for (const auto& id : ids) {
    Network n{id,
              QV_TRY(store::as_result(store::store_network_name(locked, id))).value_or(id),
              QV_TRY(store::as_result(store::store_network_relays(locked, id))),
              {}};
    // An unset change.network equals no id, so a server-wide change leaves the networks' own
    // relays as they were.
    n.after = change.network == id ? change.own : n.now;
    add_keys(places, n.after.relays);
    networks.push_back(std::move(n));
  }
  std::sort(networks.begin(), networks.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // The control plane's own relays it keeps until it restarts; a door on a
  // network's own relay closes within seconds of the change.
  const std::string when = change.control ? "when `quorvel-control run` restarts" : "within seconds";
  for (const auto& n : networks) {
    const auto devices = QV_TRY(store::as_result(store::store_list_devices(locked, n.id)));
    if (devices.empty()) continue;
    const auto before = server::relay_lists_for(n.now, control_now);
    const auto after = server::relay_lists_for(n.after, control_after);
    std::vector<std::string> known = before.relays;
    known.insert(known.end(), before.fallback.begin(), before.fallback.end());
    known.insert(known.end(), named.relays.begin(), named.relays.end());
    Keys known_keys;
    add_keys(known_keys, known);
    // Devices that reach the control plane at its direct addresses alone
    // lose nothing here.
    if (known_keys.empty()) continue;
    const std::string count = devices.size() == 1 ? "1 device" : fmt::format("{} devices", devices.size());
    // Decided by this network's new lists alone, so it warns even where another network still
    // names a relay these devices know. The continue keeps it to one warning per network.
    if (after.relays.empty() && after.fallback.empty()) {
      QV_TRY(
          print_err(fmt::format("warning: the devices of {} reach this control plane through relays and would have "
                                "none left {}: only those that reach its direct addresses come back ({})",
                                n.name, when, count)));
      continue;
    }
    const auto gone = left_out(known, places);
    // Both sides count distinct relays. If devices know A and B and only B is among the new
    // places, gone holds A, 1 < 2, and there is no warning; if neither is, 2 < 2 is false and the
    // warning names both.
    if (gone.size() < known_keys.size()) continue;
    QV_TRY(print_err(fmt::format(
        "warning: the devices of {} know this control plane only through {}, which it leaves {}: those online learn "
        "the new relays from the running server first, but one that is off until then has no way back to it ({}); "
        "keep one of these relays until every device was online",
        n.name, wire::relay_list_text(gone), when, count)));
  }
  return {};
}

}  // namespace quorvel::control
