/*
 * Works out from the checked rules what a device may see and use: its map of peers and ports, its
 * routes to subnets and exits, and what one client reaches through one machine.
 * port_rules_from_rules and routes_for_device both start from the admitted members, turn them into
 * device records at the time `now_ms` and match the rules' selectors against those. routes_through
 * does the same matching for a pair of records the caller already has. A route needs both an
 * approval of the machine and a rule that matches the client; neither is enough alone. Nothing is
 * kept between calls.
 */
#include "mesh/names/network_map.hpp"

#include <algorithm>
#include <set>

#include "mesh/control/devices.hpp"
#include "mesh/https/names.hpp"
#include "mesh/rules/claims.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/permissions.hpp"
#include "mesh/rules/port_grants.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/offer_checks.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh::names {

namespace {

bool active_client(const proto::Device& d) {
  return d.kind == proto::DeviceKind::Client && d.status == proto::DeviceStatus::Active;
}

// The document's members, then those its claims admit; a later record of an id counts.
std::vector<rules::Member> admitted(const rules::CheckedRules& rules, std::uint64_t now_ms) {
  std::vector<rules::Member> out = rules.document.devices;
  for (rules::Member& m : rules::admitted_devices(rules, now_ms)) {
    // Removing the older record first keeps ids unique, so searches by id find the later one. The
    // replacement goes to the end of the list.
    std::erase_if(out, [&](const rules::Member& o) { return o.id == m.id; });
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

proto::Ipv4Addr private_ipv4(const proto::Ranges& ranges, std::uint16_t host) {
  proto::Ipv4Addr a = ranges.v4;
  a.octets[2] = static_cast<std::uint8_t>((a.octets[2] & 0xF0) | ((host >> 8) & 0x0F));
  a.octets[3] = static_cast<std::uint8_t>(host & 0xFF);
  return a;
}

bool subnets_overlap(const proto::Subnet& a, const proto::Subnet& b) {
  if (a.address.is_v4() != b.address.is_v4()) return false;
  const unsigned shorter = std::min(a.length, b.length);
  return proto::cut_address(a.address, shorter) == proto::cut_address(b.address, shorter);
}

// Builds the map anew from the rules. From `given` come only what it says about the device itself
// and the service flags of peers; a peer that the rules do not list is left out, whatever the
// control plane sent.
proto::Map port_rules_from_rules(const rules::CheckedRules& rules, const proto::Map& given,
                                 const proto::EndpointId& own, std::uint64_t now_ms) {
  const rules::Document& doc = rules.document;
  const std::vector<rules::Member> members = admitted(rules, now_ms);
  std::set<proto::EndpointId> hinted;
  for (const auto& p : given.peers)
    if (p.service) hinted.insert(p.id);

  proto::Map map;
  map.ranges = doc.ranges;
  map.label = doc.dns.domain ? *doc.dns.domain : proto::label_from_name(doc.name);
  map.me = given.me;
  for (const auto& old : doc.dns.old_domains)
    if (old.until_ms > now_ms) map.old.push_back(old);

  const auto self = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.id == own; });
  if (self == members.end()) return map;
  map.me.name = self->name;
  map.me.ports = {};
  map.me.id = own;
  map.me.v4 = self->host ? std::optional(private_ipv4(doc.ranges, *self->host)) : std::nullopt;
  map.me.service = given.me.service;
  const proto::Device me = rules::device_from_rules(doc, *self, now_ms);
  // A device that is not active still learns its own name and address, but gets no peers.
  if (me.status != proto::DeviceStatus::Active) return map;

  std::vector<proto::Device> records;
  // records[i] belongs to members[i]; the last loop relies on both having the same order and
  // length.
  for (const auto& m : members) records.push_back(rules::device_from_rules(doc, m, now_ms));
  const auto outside_own = [&](const proto::Subnet& s) { return !proto::overlaps_own_ranges(s, doc.ranges); };
  // One and the same rule must match both ends; `from` of one rule and `via` of another do not add
  // up to a link.
  const auto exit_rule_links = [&](const proto::Device& client, const proto::Device& exit) {
    return std::any_of(doc.exits.rules.begin(), doc.exits.rules.end(), [&](const rules::ExitRule& r) {
      return rules::selector_matches(r.spec.from, client) && rules::selector_matches(r.spec.via, exit);
    });
  };
  const auto approved_exit = [&](const proto::EndpointId& id) {
    return std::any_of(doc.exits.approved.begin(), doc.exits.approved.end(),
                       [&](const rules::ExitApproval& a) { return a.machine == id; });
  };

  // Devices tied to this one by a route. They are listed even when no port is open between the
  // two, since traffic has to pass from one to the other.
  std::set<proto::EndpointId> partners;
  if (active_client(me)) {
    for (const auto& rule : doc.subnets.rules) {
      if (!rules::selector_matches(rule.spec.from, me)) continue;
      // subnet_offer_problem gives a true value when the subnet may be used. Keep this test like
      // those in routes_for_device and routes_through, or a client could have a route through a
      // machine that its map lacks.
      for (const auto& a : doc.subnets.approved)
        if (subnets_overlap(a.subnet, rule.spec.to) && proto::subnet_offer_problem(a.subnet) && outside_own(a.subnet))
          partners.insert(a.machine);
    }
    for (const auto& d : records)
      if (d.kind == proto::DeviceKind::Agent && approved_exit(d.id) && exit_rule_links(me, d)) partners.insert(d.id);
  }
  // The same ties seen from the machine's side: the active clients whose traffic it carries, to
  // its approved subnets or as an exit.
  if (self->place == rules::Place::Machine) {
    std::vector<proto::Subnet> mine;
    for (const auto& a : doc.subnets.approved)
      if (a.machine == own) mine.push_back(a.subnet);
    for (const auto& d : records) {
      if (!active_client(d)) continue;
      const bool routed = std::any_of(doc.subnets.rules.begin(), doc.subnets.rules.end(), [&](const auto& rule) {
        return rules::selector_matches(rule.spec.from, d) &&
               std::any_of(mine.begin(), mine.end(), [&](const auto& s) { return subnets_overlap(s, rule.spec.to); });
      });
      if (routed || (approved_exit(own) && exit_rule_links(d, me))) partners.insert(d.id);
    }
  }

  for (std::size_t i = 0; i < members.size(); ++i) {
    const rules::Member& m = members[i];
    const proto::Device& peer = records[i];
    if (m.id == own || m.name.empty()) continue;
    proto::Peer entry;
    entry.id = m.id;
    entry.name = m.name;
    if (m.host) entry.v4 = private_ipv4(doc.ranges, *m.host);
    // Ports have a direction. On a client the entry holds the ports it may reach on the peer; on
    // any other device, the ports the peer may reach on it.
    const proto::Device* client = me.kind == proto::DeviceKind::Client ? &me : &peer;
    const proto::Device* machine = me.kind == proto::DeviceKind::Client ? &peer : &me;
    if (rules::reaches_out(*client, *machine)) entry.ports = rules::rule_ports(doc.ports, *client, *machine);
    // An admin's client sees every named member. A member's client also sees the agents on which
    // the access rules give it some permission; everyone else needs an open port or a route.
    bool listed = me.kind == proto::DeviceKind::Client && me.role == proto::Role::Admin;
    if (!listed && active_client(me) && me.role == proto::Role::Member && peer.kind == proto::DeviceKind::Agent &&
        !doc.access.empty())
      listed = rules::rule_permissions(doc.access, me, peer).bits != 0;
    listed = listed || !entry.ports.ranges.empty() || partners.contains(m.id);
    if (!listed) continue;
    entry.service = hinted.contains(m.id);
    map.peers.push_back(std::move(entry));
  }
  return map;
}

// Gives nothing for a device that is not an active client among the members. Several machines may
// serve one subnet, so routes are grouped by subnet and each machine is named once in each.
DeviceRoutes routes_for_device(const rules::CheckedRules& rules, const proto::EndpointId& own, std::uint64_t now_ms) {
  const rules::Document& doc = rules.document;
  DeviceRoutes out;
  const std::vector<rules::Member> members = admitted(rules, now_ms);
  const auto self = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.id == own; });
  if (self == members.end()) return out;
  const proto::Device me = rules::device_from_rules(doc, *self, now_ms);
  if (!active_client(me)) return out;
  out.subnets_by_default = true;
  for (const auto& rule : doc.subnets.rules) {
    if (!rules::selector_matches(rule.spec.from, me)) continue;
    for (const auto& a : doc.subnets.approved) {
      if (!subnets_overlap(a.subnet, rule.spec.to) || !proto::subnet_offer_problem(a.subnet) ||
          proto::overlaps_own_ranges(a.subnet, doc.ranges)) {
        continue;
      }
      const proto::Subnet routed = rule.spec.to.length > a.subnet.length ? rule.spec.to : a.subnet;
      auto route = std::find_if(out.subnets.begin(), out.subnets.end(), [&](const SubnetRoute& r) {
        return r.subnet.address == routed.address && r.subnet.length == routed.length;
      });
      // Inserting may move the elements, so the iterator is taken anew from insert.
      if (route == out.subnets.end()) route = out.subnets.insert(out.subnets.end(), SubnetRoute{routed, {}});
      if (std::find(route->machines.begin(), route->machines.end(), a.machine) == route->machines.end()) {
        route->machines.push_back(a.machine);
      }
    }
  }
  for (const auto& rule : doc.exits.rules) {
    if (!rules::selector_matches(rule.spec.from, me)) continue;
    for (const auto& a : doc.exits.approved) {
      const auto member =
          std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.id == a.machine; });
      // The selector needs the machine's record, so an approval whose machine is no longer a
      // member gives no exit.
      if (member == members.end()) continue;
      const proto::Device exit = rules::device_from_rules(doc, *member, now_ms);
      if (exit.kind != proto::DeviceKind::Agent || !rules::selector_matches(rule.spec.via, exit)) continue;
      if (std::find(out.exits.begin(), out.exits.end(), a.machine) == out.exits.end()) out.exits.push_back(a.machine);
    }
  }
  return out;
}

// Without `own` the test against the network's own ranges is skipped.
RoutesThrough routes_through(const rules::Subnets& subnets, const rules::Exits& exits,
                             const std::optional<proto::Ranges>& own, const proto::Device& client,
                             const proto::Device& machine) {
  RoutesThrough out;
  if (!active_client(client) || machine.kind != proto::DeviceKind::Agent) return out;
  for (const auto& rule : subnets.rules) {
    if (!rules::selector_matches(rule.spec.from, client)) continue;
    for (const auto& a : subnets.approved) {
      if (a.machine != machine.id || !subnets_overlap(a.subnet, rule.spec.to) ||
          !proto::subnet_offer_problem(a.subnet) || (own && proto::overlaps_own_ranges(a.subnet, *own)))
        continue;
      const proto::Subnet routed = rule.spec.to.length > a.subnet.length ? rule.spec.to : a.subnet;
      // Rules that lead to the same routed subnet share one entry. If one opens port 80 and
      // another port 443, the client gets both.
      auto found = std::find_if(out.behind.begin(), out.behind.end(), [&](const auto& b) { return b.first == routed; });
      if (found == out.behind.end()) {
        out.behind.emplace_back(routed, rule.spec.ports);
      } else {
        auto ranges = found->second.ranges;
        ranges.insert(ranges.end(), rule.spec.ports.ranges.begin(), rule.spec.ports.ranges.end());
        found->second.ranges = proto::normalize_port_ranges(std::move(ranges));
      }
    }
  }
  const bool approved = std::any_of(exits.approved.begin(), exits.approved.end(),
                                    [&](const rules::ExitApproval& a) { return a.machine == machine.id; });
  // The approval alone opens nothing: some rule must also let this client leave through this
  // machine.
  out.exit = approved && std::any_of(exits.rules.begin(), exits.rules.end(), [&](const rules::ExitRule& r) {
               return rules::selector_matches(r.spec.from, client) && rules::selector_matches(r.spec.via, machine);
             });
  return out;
}

}  // namespace quorvel::mesh::names
