/*
 * Shows and changes the relay lists, both the server-wide one and those of single networks.
 * Setting and clearing each split on whether a network is named: without one, the server's list is
 * replaced; with one, the network's own list and its audit note are stored in one transaction. In
 * either case the warning about devices left without a way back runs before the store changes,
 * because it compares the stored lists with the planned ones. Each command ends by reading the
 * lists back from the store and printing them.
 */
#include "control/cli/relay_commands.hpp"

#include <fmt/core.h>

#include "base/code_points.hpp"
#include "base/text.hpp"
#include "control/cli/output.hpp"
#include "control/cli/relay_way_back.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/server/relay_checks.hpp"
#include "control/store/server_settings.hpp"
#include "control/wire/relay_lists.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::control {
namespace {

namespace relay = p2p::relay;

const char* fallback_shown(bool fallback) { return fallback ? "else this control plane's" : "only these"; }

Result<std::vector<std::string>> old_relay_devices(store::LockedStore& store, const std::string& network) {
  auto devices = QV_TRY(store::as_result(store::store_list_devices(store, network)));
  std::vector<std::string> names;
  for (const auto& d : devices)
    if (server::too_old_for_own_relays(d.info.version)) names.push_back(d.name);
  return names;
}

// The separator goes in only once something has been written: "a" and "b" with ", " give "a, b",
// and an empty list gives an empty text.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

Result<void> show_relays(store::LockedStore& store) {
  const auto relays = QV_TRY(store::as_result(store::store_relays(store)));
  // No relays are built in: an empty list is none at all.
  if (relays.empty()) QV_TRY(print_out("relays: none"));
  for (const auto& r : relays) {
    // The access key is split off so that the line can say that there is one without printing it.
    const auto split = relay::split_relay_access_key(r);
    QV_TRY(print_out(fmt::format("relay: {}{}", split.address, split.key ? " (with an access key)" : "")));
  }
  const auto networks = QV_TRY(store::as_result(store::store_networks_with_relays(store)));
  for (const auto& n : networks)
    QV_TRY(print_out(
        fmt::format("network {}: {} ({})", n.name, wire::relay_list_text(n.relays), fallback_shown(n.fallback))));
  return {};
}

}  // namespace

Result<void> run_relay_set(const CommandContext& ctx, const cmd::RelaySet& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  if (!c.network) {
    // Called only for its error: a list that does not read as relays stops the command here, and
    // what is stored later is the list as typed.
    QV_TRY(wire::relay_map_from_urls(c.urls));
    QV_TRY(warn_of_no_way_back(locked, RelayChange{c.urls, std::nullopt, {}}));
    QV_TRY(store::as_result(store::store_set_relays(locked, c.urls)));
    QV_TRY(print_out("relays set; restart `quorvel-control run`, then devices switch over as they reconnect"));
    return show_relays(locked);
  }
  // Entries are trimmed and blank ones dropped, so " a " and "" become the single entry "a". The
  // checks, the warnings, the store and the note all use this list, not the typed one.
  std::vector<std::string> relays;
  for (const auto& u : c.urls)
    if (auto t = trim_space(u); !t.empty()) relays.emplace_back(t);
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, *c.network)));
  if (auto refused = server::check_network_relays(locked, id, relays, c.fallback)) return fail(*refused);
  // Devices too old for the network's own relays bring a warning, not a refusal: the change goes
  // ahead unless the warning itself cannot be printed.
  const auto old = QV_TRY(old_relay_devices(locked, id));
  if (!old.empty())
    QV_TRY(
        print_err(fmt::format("warning: these devices of {} are too old to reach the control plane through its own "
                              "relays, and lose it until they are updated: {}",
                              *c.network, join(old, ", "))));
  // Has to run before the transaction: it takes the relays still in the store as the ones devices
  // know, and afterwards the old list would be gone.
  QV_TRY(warn_of_no_way_back(locked, RelayChange{std::nullopt, id, store::OwnRelays{relays, c.fallback}}));
  const std::uint64_t now = command_now_ms();
  QV_TRY(store::as_result(store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    if (auto r = store::store_set_network_relays(locked, id, relays, c.fallback); !r) return r;
    return store::record_control_note(
        locked, id,
        fmt::format("the network uses its own relays {} (set with quorvel-control); while none answers, devices {}",
                    wire::relay_list_text(relays), server::fallback_note(c.fallback)),
        now, ctx.key);
  })));
  QV_TRY(print_out(
      fmt::format("relays of {} set; a running server applies them within a minute for new devices", *c.network)));
  QV_TRY(print_out("and within 10 minutes for devices already in the network, or at once after a restart"));
  return show_relays(locked);
}

Result<void> run_relay_list(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  return show_relays(locked);
}

// Clearing a network's relays puts it back on the server's list. Clearing the server's list leaves
// it with no relays, as there are no built-in ones to return to.
Result<void> run_relay_clear(const CommandContext& ctx, const cmd::RelayClear& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  if (!c.network) {
    // An empty list says that the server's relays change to none; nullopt in its place would say
    // that they stay as they are.
    QV_TRY(warn_of_no_way_back(locked, RelayChange{std::vector<std::string>{}, std::nullopt, {}}));
    QV_TRY(store::as_result(store::store_set_relays(locked, {})));
    QV_TRY(print_out("using no relays"));
    return show_relays(locked);
  }
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, *c.network)));
  // Here the server's list is nullopt and so unchanged, while the empty last member has this
  // network judged as having no relays of its own.
  QV_TRY(warn_of_no_way_back(locked, RelayChange{std::nullopt, id, {}}));
  const std::uint64_t now = command_now_ms();
  QV_TRY(store::as_result(store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    if (auto r = store::store_set_network_relays(locked, id, {}, false); !r) return r;
    return store::record_control_note(locked, id,
                                      "the network uses the control plane's relays again (set with quorvel-control)",
                                      now, ctx.key);
  })));
  QV_TRY(print_out(fmt::format("{} uses this control plane's relays again", *c.network)));
  return show_relays(locked);
}

}  // namespace quorvel::control
