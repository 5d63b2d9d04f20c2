/*
 * Carries one message of the control plane's watch into the trust state, the endpoint and the
 * cache files, and tells the caller by the returned outcome what to do next. `apply_network_state`
 * picks the branch: a snapshot goes through `apply_snapshot`, a refusal or a removal through
 * `apply_removal`. The two undo each other's removed flag, so the latest message decides whether
 * this machine counts as a member.
 */
#include "daemon/run/network_state.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/agent_logging.hpp"
#include "daemon/run/allowed_ports.hpp"
#include "daemon/state_files.hpp"
#include "mesh/endpoint_addrs.hpp"
#include "mesh/membership.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace we = proto::watch_event;

const Logger& log() {
  static const Logger l = log_for(control_log_target);
  return l;
}

// An empty field is a valid "nothing delivered" and gives the default; bytes that do not decode
// give a separate value, so the two cases are not confused.
Delivery delivery_of(const std::vector<std::uint8_t>& field) {
  if (field.empty()) return Delivery{};
  auto decoded = proto::decode_body<Delivery>(field);
  if (!decoded) return unreadable_delivery();
  return std::move(*decoded);
}

// The error code is dropped on purpose of the call: a file already gone is the wanted end state.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

ApplyOutcome apply_snapshot(const we::Snapshot& state, p2p::Endpoint* endpoint, Trust& trust, bool rules_signed,
                            const std::optional<fs::path>& state_dir) {
  // A snapshot shows that the control plane counts this machine as a member, which lifts a removal
  // set earlier or at the start.
  trust.set_removed(false);
  if (endpoint) {
    std::vector<mesh::AddressEntry> book;
    mesh::device_address_book(state.devices, book);
    mesh::add_address_entries(*endpoint, book);
  }
  Delivery delivery = delivery_of(state.policy);
  const std::vector<std::string>& tags = state.device.tags;
  if (state_dir) {
    if (auto kept = write_run_as_file(*state_dir, delivery, tags); !kept)
      log().warn("could not keep the accounts for commands: {}", kept.error().message());
  }
  trust.run_as().set_run_as_machine(state.device.id);
  // Moves `delivery` away, so the run-as file has to be written before this.
  trust.run_as().set_control_run_as(std::move(delivery), tags);

  AccessList access;
  if (rules_signed) {
    // The signed table is copied only to be cached. `expiries` stays empty here, so
    // `control_peers` is then written without expiry times.
    access.permissions = trust.allowed_peers();
  } else {
    access = access_list_of(state.devices);
  }
  bool relays_changed = false;
  if (state_dir) {
    // Cached before the tables are moved into the trust state below; the other order would write
    // empty lists.
    if (auto cached = save_control_peers(*state_dir, ControlPeers{access.permissions, access.expiries}); !cached)
      log().warn("could not cache allowed devices: {}", cached.error().message());
    auto saved = mesh::save_membership_relays(*state_dir, state.relays, state.fallback);
    if (!saved) {
      log().warn("could not save the network's relays: {}", saved.error().text());
    } else if (*saved) {
      log().info("the network changed its relays relays={} fallback={}", p2p::relay::relay_addresses_text(state.relays),
                 p2p::relay::relay_addresses_text(state.fallback));
      relays_changed = true;
    }
  }
  if (!rules_signed) {
    // Counted before the move, which leaves nothing dependable to count for the log line.
    const std::size_t allowed = access.permissions.size();
    // Both setters run before the test; calling them inside the `||` would skip the expiry times
    // whenever the permissions had changed.
    const bool peers = trust.set_control_peers(std::move(access.permissions));
    const bool expiries = trust.set_control_expiries(std::move(access.expiries));
    if (peers || expiries)
      log().info("access list updated network={} name={} allowed_devices={}", state.network, state.device.name,
                 allowed);
  }
  // Reported last, so the access list and run-as state are in place before the caller acts on the
  // new relays.
  if (relays_changed) return apply_outcome::RelaysChanged{};
  return apply_outcome::Applied{};
}

}  // namespace

AccessList access_list_of(const std::vector<proto::Device>& devices) {
  AccessList access;
  for (const auto& device : devices) {
    if (device.kind == proto::DeviceKind::Agent) continue;
    if (!crypto::is_valid_public_key(device.id)) continue;
    if (has_some_permission(device.access)) {
      access.permissions[device.id] = device.access;
    } else {
      // If an id occurs twice, its last entry decides: a later one without permission takes back
      // what an earlier one gave.
      access.permissions.erase(device.id);
    }
    if (device.expires_ms) access.expiries[device.id] = *device.expires_ms;
  }
  return access;
}

void apply_removal(Trust& trust, const std::optional<fs::path>& state_dir) {
  // Memory comes before the files, so access ends even if a deletion fails.
  trust.set_removed(true);
  trust.set_control_peers({});
  trust.set_control_expiries({});
  trust.set_allowed_ports({});
  if (state_dir) {
    remove_quietly(*state_dir / "control_peers");
    forget_allowed_ports(*state_dir);
    forget_run_as_record(*state_dir);
  }
  trust.run_as().set_control_run_as(Delivery{}, {});
}

ApplyOutcome apply_network_state(const proto::WatchEvent& event, p2p::Endpoint* endpoint, Trust& trust,
                                 bool rules_signed, const std::optional<fs::path>& state_dir) {
  if (const auto* state = std::get_if<we::Snapshot>(&event))
    return apply_snapshot(*state, endpoint, trust, rules_signed, state_dir);
  if (const auto* wanted = std::get_if<we::AuditPosition>(&event))
    return apply_outcome::ShipFrom{wanted->log, wanted->seq, wanted->flag};
  // A refusal after the first message ends the watch like a removal, whatever
  // its code: the access list it held is no longer the control plane's word.
  if (std::holds_alternative<we::Gone>(event) || std::holds_alternative<we::Error>(event)) {
    apply_removal(trust, state_dir);
    return apply_outcome::Removed{};
  }
  // Other messages change nothing here and still count as applied.
  return apply_outcome::Applied{};
}

}  // namespace quorvel::daemon
