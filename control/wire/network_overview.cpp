/*
 * Assembles the console's overview from one locked pass over the store and from the device list
 * and map handed in. A failed read ends the build: it is logged, and the caller gets the storage
 * refusal instead of a partly filled overview. The signed rules are loaded first because the
 * signed summary, the waiting devices and the report switches are worked out from them.
 */
#include "control/wire/network_overview.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/network_settings.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/rules.hpp"
#include "control/wire/framed.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::wire {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

}  // namespace

// The store's own words go to the log alone; the refusal carries just the fixed storage message.
proto::ControlError answer_store_failure(const store::StoreError& error) {
  log().error("registry error: {}", error.display());
  return storage_failure();
}

OverviewOrAnswer build_network_overview(store::Store& store, OverviewCaller caller, std::vector<proto::Device> devices,
                                        proto::Map map, std::uint64_t now_ms) {
  proto::Overview out;
  auto failed = [](const store::StoreError& e) { return unexpected<proto::ControlError>(answer_store_failure(e)); };
  {
    // Handed to each store read below, so they all see one state; the block ends the hold before
    // the parts that need no store are filled in.
    auto locked = store.lock();
    auto rules = store::store_load_trust(locked, caller.network);
    if (!rules) return failed(rules.error());
    // A network without signed rules is no failure: `signed_` and `waiting` keep their defaults.
    if (*rules) {
      const store::Known& known = **rules;
      const proto::Header& newest = known.newest().header;
      out.signed_ = proto::Signed{
          newest.number,
          static_cast<std::uint32_t>(
              std::min<std::size_t>(newest.signers.size(), std::numeric_limits<std::uint32_t>::max())),
          newest.recovery.has_value(),
          mesh::rules::rules_are_fragile(known, devices),
      };
      auto waiting = store::store_waiting_devices(locked, caller.network, known.document);
      if (!waiting) return failed(waiting.error());
      for (auto& w : *waiting) {
        // Worked out before `w` is moved from on the next line.
        const proto::Role role = mesh::rules::waiting_person_role(known, w);
        out.waiting.emplace_back(std::move(w), role);
      }
    }
    out.network = caller.network_name;
    auto users = store::store_list_users(locked, caller.network);
    if (!users) return failed(users.error());
    auto access_rules = store::store_rules(locked, caller.network);
    if (!access_rules) return failed(access_rules.error());
    auto port_rules = store::store_port_rules(locked, caller.network);
    if (!port_rules) return failed(port_rules.error());
    auto keys = store::store_list_join_keys(locked, caller.network, now_ms);
    if (!keys) return failed(keys.error());
    auto settings = store::store_settings_row(locked, caller.network);
    if (!settings) return failed(settings.error());
    auto dns = store::store_dns(locked, caller.network);
    if (!dns) return failed(dns.error());

    out.users = std::move(*users);
    out.rules = std::move(*access_rules);
    out.port_rules = std::move(*port_rules);
    out.keys = std::move(*keys);
    out.settings = *settings;
    // Replaces the stored switches just copied, so it has to follow the line above.
    out.settings.reports = store::reports_in_force(*rules, *settings);
    out.dns = std::move(*dns);
  }
  out.viewer = caller.device.id;
  // Moved only now, since the fragility check above still reads `devices`.
  out.devices = std::move(devices);
  out.map = std::move(map);
  return out;
}

}  // namespace quorvel::wire
