/*
 * Works out which devices a caller sees and in what form, and builds the key under which callers
 * can share that result. view_of makes the shared view from the caller's rights, and own_view then
 * drops a machine's own entry for each caller. Devices, rules and the time all come in as
 * arguments.
 */
#include "control/server/network_view.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "control/wire/access.hpp"
#include "control/store/trust.hpp"
#include "mesh/rules/claims.hpp"

namespace quorvel::server {

namespace {

bool active_client(const proto::Device& d) {
  return d.kind == proto::DeviceKind::Client && d.status == proto::DeviceStatus::Active;
}

// The fields not copied keep their defaults, and the role is always Member, so a machine is not
// told which devices are admins.
proto::Device short_entry(const proto::Device& d) {
  proto::Device out;
  out.id = d.id;
  out.kind = d.kind;
  out.status = d.status;
  out.expires_ms = d.expires_ms;
  out.role = proto::Role::Member;
  return out;
}

}  // namespace

std::vector<proto::Device> view_of(const proto::Device& caller, const ViewInput& input) {
  std::vector<proto::Device> out;
  if (caller.kind == proto::DeviceKind::Client) {
    for (auto d : input.devices) {
      d.access = wire::rule_permissions(input.rules, caller, d);
      out.push_back(std::move(d));
    }
    return out;
  }
  for (const auto& d : input.devices) {
    // The direction is the reverse of the client branch: what the device may do to this machine,
    // not what the caller may do to the device.
    const std::uint8_t bits = wire::rule_permissions(input.rules, d, caller).bits;
    if (input.visible.count(d.id)) {
      auto entry = short_entry(d);
      entry.addrs = d.addrs;
      entry.access.bits = bits;
      // A client the signed rules do not admit is still listed when it is active and a rule gives
      // it access, but without its addresses.
      out.push_back(std::move(entry));
    } else if (active_client(d) && bits != 0) {
      auto entry = short_entry(d);
      entry.kind = proto::DeviceKind::Client;
      entry.status = proto::DeviceStatus::Active;
      entry.access.bits = bits;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::vector<proto::Device> own_view(const proto::Device& caller, const std::vector<proto::Device>& shared) {
  std::vector<proto::Device> out;
  out.reserve(shared.size());
  for (const auto& d : shared) {
    // A machine never sees itself: it is in the shared view only for the
    // other machines.
    if (caller.kind == proto::DeviceKind::Agent && d.id == caller.id) continue;
    out.push_back(d);
  }
  return out;
}

// A letter for the kind, then one digit per rule in order: a machine that the first and third of
// three rules target gets "m101". Keys are comparable only for the same rules in the same order.
std::string rights_key(const proto::Device& caller, const std::vector<proto::Rule>& rules) {
  const bool machine = caller.kind == proto::DeviceKind::Agent;
  std::string key(1, machine ? 'm' : 'p');
  key.reserve(1 + rules.size());
  for (const auto& rule : rules) {
    key.push_back(wire::selector_matches(machine ? rule.spec.to : rule.spec.from, caller) ? '1' : '0');
  }
  return key;
}

std::set<proto::EndpointId> admitted_at(const mesh::rules::CheckedRules& rules, std::uint64_t now_ms) {
  std::set<proto::EndpointId> visible;
  for (const auto& member : mesh::rules::admitted_devices(rules, now_ms)) visible.insert(member.id);
  return visible;
}

std::string kind_words(const proto::Device& device) {
  if (device.kind == proto::DeviceKind::Agent) return "a machine";
  return device.role == proto::Role::Admin ? "an admin client" : "a client";
}

}  // namespace quorvel::server
