#include "control/cli/relay_commands.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "control/cli/output.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/server_settings.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::control {
namespace {

namespace relay = p2p::relay;

// Builds up to this one reach the control plane only through its own relays.
constexpr std::uint64_t last_build_without_own_relays = 180;

const char* fallback_note(bool fallback) { return fallback ? "move to this control plane's relays" : "wait for them"; }
const char* fallback_shown(bool fallback) { return fallback ? "else this control plane's" : "only these"; }

// "(build N)" in a version text, with N at most the last build that could
// not use a network's own relays.
bool too_old_for_own_relays(std::string_view version) {
  const auto at = version.find("(build ");
  if (at == std::string_view::npos) return false;
  std::size_t i = at + 7;
  std::uint64_t build = 0;
  std::size_t digits = 0;
  while (i < version.size() && version[i] >= '0' && version[i] <= '9' && digits < 19) {
    build = build * 10 + static_cast<std::uint64_t>(version[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= version.size() || version[i] != ')') return false;
  return build <= last_build_without_own_relays;
}

Result<std::vector<std::string>> old_relay_devices(store::LockedStore& store, const std::string& network) {
  auto devices = QV_TRY(store::as_result(store::store_list_devices(store, network)));
  std::vector<std::string> names;
  for (const auto& d : devices)
    if (too_old_for_own_relays(d.info.version)) names.push_back(d.name);
  return names;
}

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
  if (relays.empty()) print_out("relays: public defaults");
  for (const auto& r : relays) {
    const auto split = relay::split_relay_access_key(r);
    print_out(fmt::format("relay: {}{}", split.address, split.key ? " (with an access key)" : ""));
  }
  const auto networks = QV_TRY(store::as_result(store::store_networks_with_relays(store)));
  for (const auto& n : networks)
    print_out(fmt::format("network {}: {} ({})", n.name, relay_list_text(n.relays), fallback_shown(n.fallback)));
  return {};
}

}  // namespace

std::string relay_list_text(const std::vector<std::string>& relays) {
  std::vector<std::string> addresses;
  for (const auto& r : relays) addresses.push_back(relay::split_relay_access_key(r).address);
  return join(addresses, ", ");
}

Result<void> check_network_relays(store::LockedStore& store, const std::string& network,
                                  const std::vector<std::string>& relays) {
  if (relays.size() > max_own_relays) return fail(fmt::format("a network has at most {} relays of its own", max_own_relays));
  for (const auto& r : relays)
    if (r.size() > max_relay_text_bytes) return fail("that relay address is too long");
  QV_TRY(relay::collect_relays(relays));
  const auto own = QV_TRY(store::as_result(store::store_relays(store)));
  const auto others = QV_TRY(store::as_result(store::store_other_network_relays(store, network)));
  for (const auto& r : relays) {
    const auto split = relay::split_relay_access_key(r);
    for (const auto& o : own)
      if (relay::split_relay_access_key(o).address == split.address)
        return fail(fmt::format("{} is one of the control plane's own relays; a network's own relays must be others",
                                split.address));
    for (const auto& list : others)
      for (const auto& o : list) {
        const auto other = relay::split_relay_access_key(o);
        if (other.address == split.address && other.key != split.key)
          return fail(fmt::format(
              "another network uses {} with a different access key; use the relay's key, or another relay",
              split.address));
      }
  }
  return {};
}

Result<void> run_relay_set(const CommandContext& ctx, const cmd::RelaySet& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  if (!c.network) {
    QV_TRY(relay::collect_relays(c.urls));
    QV_TRY(store::as_result(store::store_set_relays(locked, c.urls)));
    print_out("relays set; restart `quorvel-control run`, then devices switch over as they reconnect");
    return show_relays(locked);
  }
  std::vector<std::string> relays;
  for (const auto& u : c.urls)
    if (auto t = trim(u); !t.empty()) relays.emplace_back(t);
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, *c.network)));
  QV_TRY(check_network_relays(locked, id, relays));
  const auto old = QV_TRY(old_relay_devices(locked, id));
  if (!old.empty())
    print_err(fmt::format("warning: these devices of {} are too old to reach the control plane through its own "
                          "relays, and lose it until they are updated: {}",
                          *c.network, join(old, ", ")));
  const std::uint64_t now = command_now_ms();
  QV_TRY(store::as_result(store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    if (auto r = store::store_set_network_relays(locked, id, relays, c.fallback); !r) return r;
    return store::record_control_note(
        locked, id,
        fmt::format("the network uses its own relays {} (set with quorvel-control); while none answers, devices {}",
                    relay_list_text(relays), fallback_note(c.fallback)),
        now, ctx.key);
  })));
  print_out(fmt::format("relays of {} set; a running server applies them within a minute for new devices", *c.network));
  print_out("and within 10 minutes for devices already in the network, or at once after a restart");
  return show_relays(locked);
}

Result<void> run_relay_list(const CommandContext& ctx) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  return show_relays(locked);
}

Result<void> run_relay_clear(const CommandContext& ctx, const cmd::RelayClear& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  if (!c.network) {
    QV_TRY(store::as_result(store::store_set_relays(locked, {})));
    print_out("using the public default relays");
    return show_relays(locked);
  }
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, *c.network)));
  const std::uint64_t now = command_now_ms();
  QV_TRY(store::as_result(store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    if (auto r = store::store_set_network_relays(locked, id, {}, false); !r) return r;
    return store::record_control_note(locked, id,
                                      "the network uses the control plane's relays again (set with quorvel-control)",
                                      now, ctx.key);
  })));
  print_out(fmt::format("{} uses this control plane's relays again", *c.network));
  return show_relays(locked);
}

}  // namespace quorvel::control
