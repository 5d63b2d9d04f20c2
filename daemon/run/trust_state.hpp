#pragma once
// The daemon's trust state: every table from which it decides who may reach
// this machine and with which permissions, and the change counter
// `generation` through which every task that depends on them learns that
// something changed.
//
//   local             the ids of trusted_peers; every permission; fixed at start
//   control           the control plane's access list, id -> permission bits
//   control_expiries  when each control entry stops counting (Unix ms)
//   ports             the control plane's allowed ports, id -> ranges
//   ports_off         no port list is known yet: forwarding is refused
//   signed            present while the network's signed rules are in force:
//                     their own permission and port tables
//   machines          the other machines the signed rules pair with this one
//   own_host          this machine's own number in the private network
//   exit_users        who may use this machine as their exit
//   behind            who may reach which subnets behind this machine
//   approved          the subnets the signed rules approve behind this
//                     machine (and it offers), and the network's admin devices
//   removed           this machine was removed from its network
//
// The signed rules' parts are written one after the other, each by its own
// setter; the machine, behind and exit queries answer nothing while
// `signed` is absent, so a part written before `signed` comes into force
// (or left behind after it went) is never read on its own.
//
// Every writer puts its new value in place under the table's own lock,
// releases it, and only then raises `generation`; a value equal to the old
// one raises nothing. Locks are held for a copy, a compare or a swap, never
// across a wait; when two are held together `signed` comes first.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/watch.hpp"
#include "daemon/run/run_as_state.hpp"
#include "proto/address.hpp"
#include "proto/audit.hpp"
#include "proto/member.hpp"

namespace quorvel::daemon {

using proto::EndpointId;
using proto::PortRange;

using PermissionTable = std::map<EndpointId, proto::Permissions>;
using ExpiryTable = std::map<EndpointId, std::uint64_t>;
using PortTable = std::map<EndpointId, std::vector<PortRange>>;

inline constexpr std::uint8_t permission_bits = proto::Permissions::all;

// What the signed rules' machine rules give another machine, seen from
// this one: the ports of this machine it may reach (`inbound`), the ports
// there that this machine may reach (`outbound`), and its number, whose low
// 12 bits end its private IPv4 address.
struct MachineGrant {
  std::vector<PortRange> inbound;
  std::vector<PortRange> outbound;
  std::optional<std::uint16_t> number;
  bool operator==(const MachineGrant&) const = default;
};
using MachineTable = std::map<EndpointId, MachineGrant>;

// What another device may reach behind this machine: the approved subnets
// of this machine that its rules touch, and each rule's range and ports.
struct SubnetGrantRule {
  proto::Subnet range;
  std::vector<PortRange> ports;
  bool operator==(const SubnetGrantRule&) const = default;
};
struct BehindGrant {
  std::vector<proto::Subnet> subnets;
  std::vector<SubnetGrantRule> rules;
  bool operator==(const BehindGrant&) const = default;
};
// Shared: the packet path looks a peer's grant up for every new flow, and a
// copy of the pointer is all it takes.
using BehindTable = std::map<EndpointId, std::shared_ptr<const BehindGrant>>;
// Equal when every peer's grant is the same shared value or has the same
// contents.
bool same_behind(const BehindTable& a, const BehindTable& b);

// The access the signed rules give, while they are in force.
struct SignedAccess {
  PermissionTable permissions;
  PortTable ports;
  bool operator==(const SignedAccess&) const = default;
};

// The other machines that the signed rules pair with this one, and this
// machine's own number, whose low 12 bits end its private IPv4 address.
struct PrivateMachines {
  MachineTable machines;
  std::optional<std::uint16_t> own_host;
  bool operator==(const PrivateMachines&) const = default;
};

// The devices that may use this machine as their exit (none unless it
// offers to be one and an admin approved it as one).
using ExitUsers = std::set<EndpointId>;

// The subnets the signed rules approve for this machine among those it
// offers, and the network's admin devices, who may look up names in them.
struct ApprovedSubnets {
  std::vector<proto::Subnet> subnets;
  std::set<EndpointId> admins;
  bool operator==(const ApprovedSubnets&) const = default;
};

class Trust {
 public:
  explicit Trust(std::set<EndpointId> local, Clock& clock = real_clock());
  // Readers of `generation` see it closed.
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  const std::set<EndpointId>& local() const { return local_; }
  Clock& clock() const { return clock_; }

  // Raised by one after every real change of the tables; readers wait on it.
  Watch<std::uint64_t>& generation() { return generation_; }
  void raise_generation();
  // How often it was raised, read without a lock: a memo kept from packet to
  // packet reads this before the rules and holds while it is unchanged.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // The run-as accounts the network gives this machine.
  RunAsState& run_as() { return run_as_; }

  // The control plane's list without its entries that have no permission;
  // true when that differs from the stored list (which is then replaced).
  bool set_control_peers(PermissionTable table);
  bool set_control_expiries(ExpiryTable table);
  // Drops peers without a range and clears ports_off; true when the table
  // changed or ports_off was on.
  bool set_allowed_ports(PortTable table);
  void set_ports_off();
  // Removes the control entries whose time has come (none while the signed
  // rules are in force); true when any went.
  bool expire_control_entries(std::uint64_t now_ms);
  // The signed rules' parts; each true (and `generation` raised) when its
  // part changed. Present: the signed rules are in force, and the control
  // plane's tables are emptied first, changed or not; absent: the machine
  // table goes with them.
  bool set_signed(std::optional<SignedAccess> access);
  bool set_machines(PrivateMachines machines);
  bool set_exit_users(ExitUsers users);
  bool set_behind(BehindTable behind);
  // True when the flag changed (then `generation` is raised).
  bool set_removed(bool removed);
  // Always replaces; `generation` is not raised: whoever needs the approved
  // subnets reads them when it looks.
  void set_approved(ApprovedSubnets approved);

  bool removed() const { return removed_.load(); }
  bool ports_off() const { return ports_off_.load(); }
  bool signed_in_force() const;

  // Copies, for the cache files and the banner.
  PermissionTable control_peers() const;
  PortTable allowed_ports() const;
  std::optional<SignedAccess> signed_access() const;
  // The signed rules' grant of another machine and this machine's number;
  // none while this machine is removed or the rules are not signed.
  std::optional<MachineGrant> machine_grant(const EndpointId& machine) const;
  // That grant's outbound ranges only, into `out` (its room reused), for the
  // packet path's look a packet; false when machine_grant gives none.
  bool machine_outbound(const EndpointId& machine, std::vector<PortRange>& out) const;
  MachineTable signed_machines() const;
  // None (or false) while this machine is removed or the rules are not signed.
  std::shared_ptr<const BehindGrant> behind_grant(const EndpointId& peer) const;
  bool is_exit_user(const EndpointId& peer) const;
  // The approved subnets when the peer is one of the network's admin
  // devices; empty otherwise, and while this machine is removed or the
  // rules are not signed.
  std::vector<proto::Subnet> approved_subnets_for(const EndpointId& peer) const;
  std::optional<std::uint16_t> own_host() const;

  // The peers the current rules let reach this machine (trusted_peers not
  // counted): none on a removed machine, the signed table while it is in
  // force, else the control plane's list.
  PermissionTable allowed_peers() const;

  // What one peer holds now; see peer_permissions.hpp for the order.
  proto::Permissions peer_permissions(const EndpointId& peer) const;
  std::vector<PortRange> allowed_port_ranges(const EndpointId& peer) const;
  // When the peer's entry of the control plane's list stops counting (Unix
  // ms): its permissions and ports end then without a change of generation.
  std::optional<std::uint64_t> control_expiry(const EndpointId& peer) const;
  bool may_use_ports(const EndpointId& peer) const;

 private:
  // The read lock of `signed`, held while a signed part is read so that the
  // rules cannot go out of force meanwhile; none when the parts count for
  // nothing (this machine is removed or the rules are not signed).
  std::optional<std::shared_lock<std::shared_mutex>> signed_parts_lock() const;
  // The signed rules' grant of `machine`; the caller holds machines_mutex_.
  const MachineGrant* machine_locked(const EndpointId& machine) const;
  bool control_entry_expired(const EndpointId& peer) const;

  const std::set<EndpointId> local_;
  Clock& clock_;
  Watch<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> changes_{0};
  RunAsState run_as_;

  mutable std::shared_mutex signed_mutex_;
  std::optional<SignedAccess> signed_;
  mutable std::shared_mutex machines_mutex_;
  MachineTable machines_;
  mutable std::shared_mutex own_host_mutex_;
  std::optional<std::uint16_t> own_host_;
  mutable std::shared_mutex exit_users_mutex_;
  ExitUsers exit_users_;
  mutable std::shared_mutex behind_mutex_;
  BehindTable behind_;
  mutable std::shared_mutex approved_mutex_;
  ApprovedSubnets approved_;
  mutable std::shared_mutex control_mutex_;
  PermissionTable control_;
  mutable std::shared_mutex expiries_mutex_;
  ExpiryTable expiries_;
  mutable std::shared_mutex ports_mutex_;
  PortTable ports_;
  std::atomic<bool> ports_off_{false};
  std::atomic<bool> removed_{false};
};

// The permission bits of one peer are "some" when any of the seven is set.
constexpr bool has_some_permission(proto::Permissions p) { return (p.bits & permission_bits) != 0; }

// The word of a permission in messages: "exec", "shell", ... "usb".
std::string_view permission_word(proto::Permission permission);
// The bit of a permission (exec is bit 0).
constexpr std::uint8_t permission_bit(proto::Permission permission) {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(permission));
}

// What a long operation keeps to test its permission again while it runs.
struct PermissionCheck {
  std::shared_ptr<Trust> trust;
  EndpointId peer{};
  proto::Permission permission = proto::Permission::Exec;
};

bool has_permission(const PermissionCheck& check);
// "stopped: this device lost the {} permission on this machine"
Error permission_lost_error(const PermissionCheck& check);

// Completes once the peer no longer holds the permission, or the trust
// state can no longer change; it never fails.
Task<void> wait_permission_lost(PermissionCheck check);

}  // namespace quorvel::daemon
