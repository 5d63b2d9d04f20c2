/*
 * Turns the signed rules held by a keeper into the parts of the trust state that say what other
 * devices may do with this machine. `start_network_rules` starts the follower, writes the parts
 * once and spawns `apply_network_rules`, which derives them again after each wake from
 * `next_change`. The derivations read the keeper and the current offers and return plain values;
 * `PartWriter` is what carries those values into `Trust`. The task and the caller share the
 * keeper, so its notice of new rules is what links the follower to the next pass.
 */
#include "daemon/run/network_rules.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/control/devices.hpp"
#include "mesh/rules/port_grants.hpp"
#include "mesh/rules/permissions.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/trust/rules_follow.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::daemon {
namespace {

const Logger& log() {
  static const Logger l = log_for("quorveld::rules");
  return l;
}

const proto::Device* find_device(const std::vector<proto::Device>& devices, const proto::EndpointId& id) {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

// A missing reader leaves the default in place, no subnets or no exit. An offer whose watch closed
// therefore counts as withdrawn from the next pass on.
MachineOffers current_offers(std::optional<Watch<std::vector<proto::Subnet>>::Reader>& subnets,
                             std::optional<Watch<bool>::Reader>& exit) {
  MachineOffers offers;
  if (subnets) offers.subnets = subnets->get();
  if (exit) offers.exit = exit->get();
  return offers;
}

// Until the keeper's rules or an offer changed, or `limit` passed; false
// when the keeper's notice closed. An offer whose watch closed is no longer
// waited on.
Task<bool> next_change(Clock& clock, Watch<std::uint64_t>::Reader& changes,
                       std::optional<Watch<std::vector<proto::Subnet>>::Reader>& subnets,
                       std::optional<Watch<bool>::Reader>& exit) {
  enum class Woke { timer, rules, rules_closed, subnets, subnets_closed, exit, exit_closed };
  // Stays `timer` when the deadline wins, because then no branch has written to it; the function
  // returns true and the caller makes its periodic pass.
  Woke woke = Woke::timer;
  // Waits on one reader and records in `out` which source woke and whether it changed or closed. A
  // false result from `changed()` is what counts as closed.
  auto on = [](auto& reader, Woke& out, Woke changed, Woke closed) -> Task<void> {
    out = co_await reader.changed() ? changed : closed;
  };
  auto offers = [&]() -> Task<void> {
    if (subnets && exit) {
      (void)co_await detail::race_first(on(*subnets, woke, Woke::subnets, Woke::subnets_closed),
                                        on(*exit, woke, Woke::exit, Woke::exit_closed));
    } else if (subnets) {
      co_await on(*subnets, woke, Woke::subnets, Woke::subnets_closed);
    } else if (exit) {
      co_await on(*exit, woke, Woke::exit, Woke::exit_closed);
    } else {
      // With nothing offered, this branch must still take time: if it finished at once it would
      // win the race against the rules notice, and the apply loop would spin.
      co_await clock.sleep(rules_recheck_interval);
    }
  };
  auto any = [&]() -> Task<void> {
    (void)co_await detail::race_first(on(changes, woke, Woke::rules, Woke::rules_closed), offers());
  };
  (void)co_await detail::race_deadline(clock, rules_recheck_interval, any());
  // Dropping the reader takes it out of later waits, which now go to the remaining offer or to the
  // plain sleep.
  if (woke == Woke::subnets_closed) subnets.reset();
  if (woke == Woke::exit_closed) exit.reset();
  // A closed offer still returns true, so one more pass runs and takes away what that offer had
  // given. Only the closing of the rules notice ends the loop.
  co_return woke != Woke::rules_closed;
}

// The shared pointers and `me` are taken by value because the coroutine outlives the call that
// spawned it; references to the caller's locals would dangle after the first suspension.
Task<void> apply_network_rules(std::shared_ptr<mesh::rules::Keeper> keeper, std::shared_ptr<Trust> trust,
                               proto::EndpointId me, OfferWatches watches) {
  auto changes = keeper->changes.reader();
  std::optional<Watch<std::vector<proto::Subnet>>::Reader> subnets;
  std::optional<Watch<bool>::Reader> exit;
  if (watches.subnets) subnets = watches.subnets->reader();
  if (watches.exit) exit = watches.exit->reader();
  // The first pass runs before any wait, so a change between the derivation at the start and the
  // first run of this task is picked up here.
  for (;;) {
    (void)changes.get();
    if (apply_network_rules_once(*keeper, *trust, me, current_offers(subnets, exit))) {
      log().info("{}", applied_line(mesh::rules::keeper_rules(*keeper), trust->signed_access()));
    }
    // The offers are read afresh at the top of the next pass, so a wake need not say what changed.
    if (!co_await next_change(trust->clock(), changes, subnets, exit)) co_return;
  }
}

// A machine named by name or tag, exactly as written; "*", roles and
// people name no machine.
std::vector<proto::PortRange> joined_ports(const std::vector<mesh::rules::MachineRule>& rules,
                                           const proto::Device& from, const proto::Device& to) {
  // Matching rules add up: if one rule links the pair on port 22 and another on ports 80 to 90,
  // the result covers both. No matching rule gives an empty list, which `machine_grants` reads as
  // no link in that direction.
  std::vector<proto::PortRange> ports;
  for (const auto& rule : rules) {
    if (machine_rule_applies(from, to, rule.spec))
      ports.insert(ports.end(), rule.spec.ports.ranges.begin(), rule.spec.ports.ranges.end());
  }
  return proto::normalize_port_ranges(std::move(ports));
}

// The machine rules between this machine and every other active machine;
// a machine that no rule links with this one in either direction gets no
// entry, so it stays outside the private network's machine routes.
MachineTable machine_grants(const mesh::rules::CheckedRules& rules, const std::vector<proto::Device>& devices,
                            const proto::Device& self) {
  MachineTable table;
  for (const auto& device : devices) {
    if (device.kind != proto::DeviceKind::Agent || device.id == self.id) continue;
    if (device.status != proto::DeviceStatus::Active || !crypto::is_valid_public_key(device.id)) continue;
    MachineGrant grant;
    // The argument order is the direction. Inbound asks what `device` may reach on this machine,
    // outbound the reverse, so a single rule from `device` to this machine on port 22 fills
    // `inbound` and leaves `outbound` empty.
    grant.inbound = joined_ports(rules.document.machines, device, self);
    grant.outbound = joined_ports(rules.document.machines, self, device);
    if (grant.inbound.empty() && grant.outbound.empty()) continue;
    // Without a member record the grant is still entered, with its number left at the default.
    if (const auto* member = mesh::rules::find_member(rules.document, device.id)) grant.number = member->host;
    table.emplace(device.id, std::move(grant));
  }
  return table;
}

bool overlaps(const proto::Subnet& a, const proto::Subnet& b) {
  return a.address.is_v4() == b.address.is_v4() && (a.contains(b.address) || b.contains(a.address));
}

// The subnet approvals that count for this machine: each names it, is one
// of the networks it offers exactly as offered, and is one it may offer at
// all (outside the private network's own ranges), in the rules' order.
std::vector<proto::Subnet> approved_subnets(const mesh::rules::CheckedRules& rules, const proto::EndpointId& me,
                                            const std::vector<proto::Subnet>& offered) {
  std::vector<proto::Subnet> approved;
  for (const auto& approval : rules.document.subnets.approved) {
    if (approval.machine != me) continue;
    if (std::find(offered.begin(), offered.end(), approval.subnet) == offered.end()) continue;
    if (!proto::subnet_offer_problem(approval.subnet) ||
        proto::overlaps_own_ranges(approval.subnet, rules.document.ranges))
      continue;
    approved.push_back(approval.subnet);
  }
  return approved;
}

// The subnet rules that reach into this machine's approved subnets, per
// other device: only a person's device (Client) that is Active reaches
// behind a machine, never another machine.
BehindTable behind_grants(const mesh::rules::CheckedRules& rules, const std::vector<proto::Device>& devices,
                          const proto::Device& self, const std::vector<proto::Subnet>& offered) {
  const std::vector<proto::Subnet> approved = approved_subnets(rules, self.id, offered);
  BehindTable table;
  // With nothing approved no rule can reach anything, so the scan over devices and rules is
  // skipped.
  if (approved.empty()) return table;
  for (const auto& device : devices) {
    if (device.id == self.id || device.kind != proto::DeviceKind::Client) continue;
    if (device.status != proto::DeviceStatus::Active) continue;
    BehindGrant grant;
    for (const auto& rule : rules.document.subnets.rules) {
      if (!mesh::rules::selector_matches(rule.spec.from, device)) continue;
      bool inside = false;
      for (const auto& subnet : approved) {
        if (!overlaps(subnet, rule.spec.to)) continue;
        inside = true;
        // Several rules may touch the same approved subnet; it is listed once.
        if (std::find(grant.subnets.begin(), grant.subnets.end(), subnet) == grant.subnets.end())
          grant.subnets.push_back(subnet);
      }
      if (inside) grant.rules.push_back({rule.spec.to, proto::normalize_port_ranges(rule.spec.ports.ranges)});
    }
    // A device that no rule lets in gets no entry at all. The grant is shared as const, so holders
    // of the pointer see a fixed value, and a later pass builds new grants instead of changing
    // this one.
    if (!grant.rules.empty()) table[device.id] = std::make_shared<const BehindGrant>(std::move(grant));
  }
  return table;
}

// The devices that may send their traffic out through this machine, once
// it offers to be an exit and an admin approved it as one.
std::set<proto::EndpointId> exit_users(const mesh::rules::CheckedRules& rules,
                                       const std::vector<proto::Device>& devices, const proto::Device& self) {
  std::set<proto::EndpointId> users;
  const auto& exits = rules.document.exits;
  // The approval names a machine, not a device that uses it, so one match settles the question for
  // the whole table and is checked before the devices are walked.
  const bool approved = std::any_of(exits.approved.begin(), exits.approved.end(),
                                    [&](const auto& approval) { return approval.machine == self.id; });
  if (!approved) return users;
  for (const auto& device : devices) {
    if (device.id == self.id || device.status != proto::DeviceStatus::Active) continue;
    if (!crypto::is_valid_public_key(device.id)) continue;
    for (const auto& rule : exits.rules) {
      // Both ends must match: `from` the device that sends and `via` this machine. A rule that
      // names another exit adds nobody here, and a device matched by several rules is still one
      // entry in the set.
      if (mesh::rules::selector_matches(rule.spec.from, device) && mesh::rules::selector_matches(rule.spec.via, self))
        users.insert(device.id);
    }
  }
  return users;
}

}  // namespace

std::optional<SignedAccess> derive_signed_access(mesh::rules::Keeper& keeper, const proto::EndpointId& me,
                                                 std::uint64_t now_ms) {
  auto rules = mesh::rules::keeper_rules(keeper);
  // `keeper_has_rules` is asked only when no rules are in force. It separates a network known to
  // be signed, which gets an empty grant, from one that is not, which gets no signed part.
  if (!rules) {
    if (mesh::rules::keeper_has_rules(keeper)) return SignedAccess{};
    return std::nullopt;
  }
  SignedAccess access;
  // The device list is built for the moment `now_ms`, so the same rules can give a different
  // result on a later pass. `self` points into this vector, which must stay alive and unchanged
  // while `self` is in use.
  const auto devices = mesh::devices_from_rules(*rules, now_ms);
  const proto::Device* self = find_device(devices, me);
  // The rules are in force but do not list this machine, so the answer is present and empty, not
  // absent: nobody gets access through it.
  if (!self) return access;
  const auto& rules_of_access = rules->document.access;
  if (!rules_of_access.empty()) {
    for (const auto& device : devices) {
      const auto allowed = mesh::rules::rule_permissions(rules_of_access, device, *self);
      // A device without a single permission bit gets no entry, so the `allowed_devices` count in
      // `applied_line` counts devices that may do something.
      if (allowed.bits != 0) access.permissions[device.id] = allowed;
    }
  }
  // Port grants are worked out apart from the permissions above, so a peer can appear in `ports`
  // without an entry in `permissions`.
  for (auto& grant : mesh::rules::port_grants_for(*self, rules->document.ports, devices, now_ms))
    access.ports[grant.peer] = std::move(grant.ports.ranges);
  return access;
}

PrivateMachines derive_machines(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms) {
  PrivateMachines out;
  auto rules = mesh::rules::keeper_rules(keeper);
  if (!rules) return out;
  const auto devices = mesh::devices_from_rules(*rules, now_ms);
  const proto::Device* self = find_device(devices, me);
  if (!self) return out;
  if (self->kind == proto::DeviceKind::Agent && self->status == proto::DeviceStatus::Active)
    out.machines = machine_grants(*rules, devices, *self);
  // The machine's own number does not depend on the status test above: a listed machine that is
  // not active keeps its number but is paired with no one.
  if (const auto* member = mesh::rules::find_member(rules->document, me)) out.own_host = member->host;
  return out;
}

ExitUsers derive_exit_users(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms,
                            const MachineOffers& offers) {
  // Without the offer no approval or rule can matter, so the rules are not even read.
  if (!offers.exit) return {};
  auto rules = mesh::rules::keeper_rules(keeper);
  if (!rules) return {};
  const auto devices = mesh::devices_from_rules(*rules, now_ms);
  const proto::Device* self = find_device(devices, me);
  if (!self || self->kind != proto::DeviceKind::Agent) return {};
  return exit_users(*rules, devices, *self);
}

BehindTable derive_behind(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms,
                          const MachineOffers& offers) {
  auto rules = mesh::rules::keeper_rules(keeper);
  if (!rules) return {};
  const auto devices = mesh::devices_from_rules(*rules, now_ms);
  const proto::Device* self = find_device(devices, me);
  if (!self || self->kind != proto::DeviceKind::Agent) return {};
  // The offers go in unfiltered; `approved_subnets` drops those without a matching approval.
  return behind_grants(*rules, devices, *self, offers.subnets);
}

ApprovedSubnets derive_approved(mesh::rules::Keeper& keeper, const proto::EndpointId& me, std::uint64_t now_ms,
                                const MachineOffers& offers) {
  ApprovedSubnets out;
  auto rules = mesh::rules::keeper_rules(keeper);
  if (!rules) return out;
  // The approved subnets do not depend on the device list, so unlike the other derivations this
  // one does not look this machine up there. The admins below come straight from the member
  // records, which is why their age is checked here by hand.
  out.subnets = approved_subnets(*rules, me, offers.subnets);
  const auto& document = rules->document;
  const std::uint64_t age = document.settings.max_device_age_secs;
  for (const auto& member : document.devices) {
    if (member.place != proto::Place::App) continue;
    if (mesh::rules::effective_role(document, member) != proto::Role::Admin) continue;
    // An age of 0 means devices do not age. Otherwise a device renewed at 1,000,000 ms with an age
    // of 3,600 s ends at 4,600,000 ms and is already left out at that exact millisecond. The
    // saturating steps keep a very large age from wrapping round to an early end.
    if (age != 0 && mesh::rules::add_saturating(member.renewed_ms, mesh::rules::mul_saturating(age, 1000)) <= now_ms)
      continue;
    if (!crypto::is_valid_public_key(member.id)) continue;
    out.admins.insert(member.id);
  }
  return out;
}

std::optional<SignedRunAs> derive_run_as(mesh::rules::Keeper& keeper, const proto::EndpointId& me) {
  auto rules = mesh::rules::keeper_rules(keeper);
  if (!rules) {
    if (mesh::rules::keeper_has_rules(keeper)) return SignedRunAs{};
    return std::nullopt;
  }
  // The tags stay empty when the rules have no record of this machine, while the run-as part
  // itself is still passed on.
  SignedRunAs run_as{rules->document.run_as, {}};
  if (const auto* member = mesh::rules::find_member(rules->document, me)) run_as.tags = member->tags;
  return run_as;
}

bool machine_rule_applies(const proto::Device& first, const proto::Device& second,
                          const mesh::rules::MachineRuleSpec& rule) {
  return mesh::rules::selector_names_machine(rule.from, first) && mesh::rules::selector_names_machine(rule.to, second);
}

// With version 7 and three allowed devices the line ends in " version=7 allowed_devices=3".
std::string applied_line(const std::shared_ptr<const mesh::rules::CheckedRules>& rules,
                         const std::optional<SignedAccess>& access) {
  std::string line = "rules of the network checked and applied";
  if (rules) line += fmt::format(" version={}", rules->newest_number());
  if (access) line += fmt::format(" allowed_devices={}", access->permissions.size());
  return line;
}

namespace {

// Derives one part of the signed rules and writes it into the trust state,
// all with one reading of the clock; the start and the apply task write the
// same parts, each in its own order.
struct PartWriter {
  // Holds references, so a writer must not outlive the call that made it; both users keep it as a
  // local.
  mesh::rules::Keeper& keeper;
  Trust& trust;
  const proto::EndpointId& me;
  const MachineOffers& offers;
  // Filled by its own initializer when the other four members are given. It reads `trust`, so it
  // must stay declared after it, as members are initialized in declaration order.
  const std::uint64_t now = trust.clock().now_ms();

  bool machines() { return trust.set_machines(derive_machines(keeper, me, now)); }
  bool signed_access() { return trust.set_signed(derive_signed_access(keeper, me, now)); }
  void run_as() { trust.run_as().set_signed_run_as(derive_run_as(keeper, me)); }
  bool behind() { return trust.set_behind(derive_behind(keeper, me, now, offers)); }
  bool exit_users() { return trust.set_exit_users(derive_exit_users(keeper, me, now, offers)); }
  void approved() { trust.set_approved(derive_approved(keeper, me, now, offers)); }
};

// Once, before any connection is accepted.
void apply_network_rules_at_start(mesh::rules::Keeper& keeper, Trust& trust, const proto::EndpointId& me,
                                  const MachineOffers& offers) {
  // The change results are dropped: this first write has no earlier state worth reporting, and
  // nothing is logged.
  PartWriter write{keeper, trust, me, offers};
  write.machines();
  write.signed_access();
  write.run_as();
  write.behind();
  write.exit_users();
  write.approved();
}

}  // namespace

bool apply_network_rules_once(mesh::rules::Keeper& keeper, Trust& trust, const proto::EndpointId& me,
                              const MachineOffers& offers) {
  // The signed access last: its change is what the task logs, and it comes
  // when everything else the rules give is already in place.
  PartWriter write{keeper, trust, me, offers};
  write.behind();
  write.exit_users();
  write.approved();
  write.run_as();
  write.machines();
  // The other writers' results are not passed on, so a pass that changed only machines or exit
  // users returns false.
  return write.signed_access();
}

NetworkRules start_network_rules(boost::asio::io_context& io, const mesh::RulesClient& client,
                                 const proto::Bytes32& network, const Agent& agent,
                                 const std::optional<std::filesystem::path>& state_dir, TaskGroup& tasks,
                                 OfferWatches offers) {
  auto follow = mesh::trust::start_rules_follow(io, client, network, state_dir, agent.trust->clock());
  const proto::EndpointId me = client.endpoint->id();
  // The offers are read here as plain values, before `offers` is moved into the task at the end.
  MachineOffers now;
  if (offers.subnets) now.subnets = offers.subnets->get();
  if (offers.exit) now.exit = offers.exit->get();
  apply_network_rules_at_start(*follow.keeper, *agent.trust, me, now);
  // Signed rules and no cached access list: this machine was removed, until
  // the control session says otherwise.
  if (state_dir && agent.trust->signed_in_force()) {
    // Followed as the access list is read: a link to a file that is gone
    // caches nothing either.
    std::error_code ec;
    const auto found = std::filesystem::status(*state_dir / "control_peers", ec);
    // An error while looking counts the same as a missing file, so a state directory that cannot
    // be read also starts the machine as removed.
    if (ec || !std::filesystem::exists(found)) agent.trust->set_removed(true);
  }
  // Spawned only after the parts were written above, so the task and the first derivation do not
  // write at the same time.
  tasks.spawn(apply_network_rules(follow.keeper, agent.trust, me, std::move(offers)), "signed rules");
  return NetworkRules{follow.keeper, follow.task};
}

}  // namespace quorvel::daemon
