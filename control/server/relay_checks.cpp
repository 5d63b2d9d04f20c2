/*
 * Checks the relays a network wants to use as its own and gives the first violation as a text.
 * Count, length and form are checked first, then the list is compared with the stored relays,
 * under the store lock that the caller already holds. Relays are compared by address, without the
 * key after "#", so both sides of a comparison must go through the same cut.
 */
#include "control/server/relay_checks.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/store/server_settings.hpp"
#include "control/wire/relay_lists.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::server {

// Without a "#", find gives npos and the whole text is the address.
std::string_view relay_address_part(std::string_view relay) { return relay.substr(0, relay.find('#')); }

std::string_view fallback_note(bool fallback) {
  return fallback ? "move to this control plane's relays" : "wait for them";
}

bool too_old_for_own_relays(std::string_view version) {
  // Build 180 is too old and 181 is not; a version text without a build number does not count as
  // too old.
  auto build = proto::build_number(version);
  return build && *build <= last_build_without_own_relays;
}

std::optional<std::string> check_network_relays(store::LockedStore& store, std::string_view network,
                                                const std::vector<std::string>& relays, bool fallback) {
  if (relays.size() > max_own_relays) return fmt::format("a network has at most {} relays of its own", max_own_relays);
  for (const auto& r : relays) {
    if (r.size() > max_relay_address_bytes) return std::string("that relay address is too long");
  }
  if (auto urls = wire::relay_map_from_urls(relays); !urls) return urls.error().text();
  auto own = store::store_relays(store);
  auto others = store::store_other_network_relays(store, network);
  if (!own || !others) {
    static const Logger log = log_for("quorvel_control");
    log.warn("reading relays: {}", (!own ? own.error() : others.error()).display());
    return std::string("control plane storage error");
  }
  // An empty stored list means the default relays, so the comparison and the fallback check below
  // use those instead.
  auto control = own->empty() ? wire::default_relay_urls() : *own;
  for (const auto& r : relays) {
    const auto address = relay_address_part(r);
    for (const auto& c : control) {
      if (relay_address_part(c) == address) {
        return fmt::format("{} is one of the control plane's own relays; a network's own relays must be others",
                           address);
      }
    }
    for (const auto& list : *others) {
      for (const auto& o : list) {
        // If another network holds "host#k1", this list may hold "host#k1" too, but not "host#k2".
        if (relay_address_part(o) == address && o != r) {
          return fmt::format("another network uses {} with a different access key; use the relay's key, or another "
                             "relay",
                             address);
        }
      }
    }
  }
  // Without relays of the control plane, devices that give up on their own
  // would have nothing to move to.
  if (fallback && !relays.empty() && control.empty())
    return std::string("this control plane has no relays for the network's devices to fall back to; give it some "
                       "with `quorvel-control relay set`, or set the network's relays without the fallback");
  return std::nullopt;
}

}  // namespace quorvel::server
