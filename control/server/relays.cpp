// The relays a network's devices use: the control plane's, or the network's
// own with the rule for when none of them answers.

#include <algorithm>
#include <fmt/format.h>

#include "base/code_points.hpp"
#include "base/log.hpp"
#include "control/server/families.hpp"
#include "control/server/relay_checks.hpp"
#include "control/store/devices.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/trust.hpp"
#include "control/wire/relay_lists.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

// A failed read is logged and gives an empty list, so relays_for_network still succeeds when only
// this read goes wrong.
std::vector<std::string> control_plane_relays(store::LockedStore& locked) {
  auto relays = store::store_relays(locked);
  if (!relays) {
    log().warn("reading relays: {}", relays.error().display());
    return {};
  }
  return std::move(*relays);
}

// Cuts the key off each relay, for the log and audit texts of SetRelays, which show addresses
// alone.
std::vector<std::string> addresses_only(const std::vector<std::string>& relays) {
  std::vector<std::string> out;
  for (const auto& r : relays) out.emplace_back(relay_address_part(r));
  return out;
}

// Reads the store anew, so that SetRelays, which ends here too, answers with what is stored and
// not with what was asked. Old devices are looked up only when the network has relays of its own,
// since the control plane's relays do not shut them out.
Answered relays_answer(const ControlServer& server, std::string_view network) {
  auto locked = server.lock_store();
  auto own = store::store_network_relays(locked, network);
  if (!own) return refuse(answer_from_store_error(own.error()));
  proto::NetworkRelays answer{own->relays, own->fallback, {}};
  if (!own->relays.empty()) {
    auto devices = store::store_list_devices(locked, network);
    if (!devices) return refuse(answer_from_store_error(devices.error()));
    for (const auto& d : *devices) {
      if (too_old_for_own_relays(d.info.version)) answer.too_old.push_back(d.name);
    }
  }
  return proto::control_answer::Relays{std::move(answer)};
}

}  // namespace

// With own relays [a], control relays [c] and the fallback on, the result is relays [a] and
// fallback [c]; with the fallback off, the second list stays empty. Without own relays it is [c]
// alone, and the fallback flag has no effect.
NetworkRelayLists relay_lists_for(const store::OwnRelays& own, const std::vector<std::string>& control) {
  NetworkRelayLists lists;
  if (!own.relays.empty()) {
    lists.relays = own.relays;
    if (own.fallback) {
      lists.fallback = control;
      // The fallback was asked for, so an empty control list is filled with the defaults here.
      if (lists.fallback.empty()) lists.fallback = wire::default_relay_urls();
    }
  } else {
    lists.relays = control;
  }
  return lists;
}

// For callers that already hold the store lock, as announce_relay_changes does. A failed read of
// the network's own relays is the one thing it refuses on.
Refusable<NetworkRelayLists> relays_for_network(store::LockedStore& locked, std::string_view network) {
  auto own = store::store_network_relays(locked, network);
  if (!own) return refuse(answer_from_store_error(own.error()));
  return relay_lists_for(*own, control_plane_relays(locked));
}

// Takes the store lock itself and keeps it for both reads, so the two lists belong together.
Refusable<NetworkRelayLists> relays_for_network(const ControlServer& server, std::string_view network) {
  auto locked = server.lock_store();
  return relays_for_network(locked, network);
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::Relays&) {
  return relays_answer(server, admin.network);
}

// Trims the list, checks it, stores it, and only then logs, audits and answers. Each step on the
// store takes the lock in a block of its own, so that it is free again when relays_answer takes it
// at the end.
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::SetRelays& request) {
  std::vector<std::string> relays;
  for (const auto& r : request.relays) {
    const auto text = trim_space(r);
    // Blank entries are dropped, so a list of nothing but blanks counts as empty and clears the
    // network's own relays.
    if (!text.empty()) relays.emplace_back(text);
  }
  {
    auto locked = server.lock_store();
    if (auto violation = check_network_relays(locked, admin.network, relays, request.fallback)) {
      return refuse(ControlErrorCode::Invalid, std::move(*violation));
    }
  }
  if (relays.empty()) {
    auto locked = server.lock_store();
    auto trust = store::store_load_trust(locked, admin.network);
    if (!trust) return refuse(answer_from_store_error(trust.error()));
    // Only a trust document with its pq part and own_routes set stops the clearing; a network
    // without a trust document passes.
    if (*trust && (*trust)->document.pq && (*trust)->document.pq->own_routes) {
      return refuse(ControlErrorCode::Invalid,
                    "the network uses only its own relays (post-quantum-only routing), so it needs at least one; "
                    "turn that off first: the switch Use only this network's own relays on the Relays tab");
    }
  } else if (!request.anyway) {
    // The anyway flag skips this look at the devices and nothing else: check_network_relays has
    // already run by now.
    auto locked = server.lock_store();
    auto devices = store::store_list_devices(locked, admin.network);
    if (!devices) return refuse(answer_from_store_error(devices.error()));
    std::vector<std::string> old;
    for (const auto& d : *devices) {
      if (too_old_for_own_relays(d.info.version)) old.push_back(d.name);
    }
    if (!old.empty()) {
      return refuse(ControlErrorCode::Invalid,
                    fmt::format("these devices run a Quorvel too old to reach the control plane through the "
                                "network's own relays: {}; update them first, or set the relays anyway",
                                fmt::join(old, ", ")));
    }
  }
  {
    auto locked = server.lock_store();
    auto set = store::store_set_network_relays(locked, admin.network, relays, request.fallback);
    if (!set) return refuse(answer_from_store_error(set.error()));
  }
  const auto shown = addresses_only(relays);
  const std::string text =
      relays.empty() ? std::string("the network uses the control plane's relays again")
                     : fmt::format("the network uses its own relays {}; while none answers, devices {}",
                                   fmt::join(shown, ", "),
                                   fallback_note(request.fallback));
  log().info("relays changed by={} relays={} fallback={}", admin.device.name, fmt::join(shown, ","),
             request.fallback);
  record_audit(server, admin.network, admin.device.id, text);
  // The control stream announces the change once this answer is sent.
  return relays_answer(server, admin.network);
}

}  // namespace quorvel::server
