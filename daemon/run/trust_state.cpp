#include "daemon/run/trust_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace quorvel::daemon {
namespace {

PermissionTable with_permissions_only(PermissionTable table) {
  std::erase_if(table, [](const auto& entry) { return !has_some_permission(entry.second); });
  return table;
}

// Puts `value` in place of `field` under `mutex` unless `same` finds them
// equal, and raises `generation` once the lock is released; true on a change.
template <class T, class Same = std::equal_to<>>
bool replace_unless_same(Trust& trust, std::shared_mutex& mutex, T& field, T value, Same same = {}) {
  {
    std::unique_lock lock(mutex);
    if (same(field, value)) return false;
    field = std::move(value);
  }
  trust.raise_generation();
  return true;
}

}  // namespace

Trust::Trust(std::set<EndpointId> local, Clock& clock) : local_(std::move(local)), clock_(clock) {}

Trust::~Trust() { generation_.close(); }

void Trust::raise_generation() {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  generation_.modify([](std::uint64_t& n) { ++n; });
}

bool Trust::set_control_peers(PermissionTable table) {
  return replace_unless_same(*this, control_mutex_, control_, with_permissions_only(std::move(table)));
}

bool Trust::set_control_expiries(ExpiryTable table) {
  return replace_unless_same(*this, expiries_mutex_, expiries_, std::move(table));
}

bool Trust::set_allowed_ports(PortTable table) {
  std::erase_if(table, [](const auto& entry) { return entry.second.empty(); });
  const bool was_off = ports_off_.exchange(false);
  bool differed = false;
  {
    std::unique_lock lock(ports_mutex_);
    differed = ports_ != table;
    ports_ = std::move(table);
  }
  if (was_off || differed) raise_generation();
  return was_off || differed;
}

void Trust::set_ports_off() {
  if (!ports_off_.exchange(true)) raise_generation();
}

bool Trust::expire_control_entries(std::uint64_t now_ms) {
  if (signed_in_force()) return false;
  std::vector<EndpointId> due;
  {
    std::shared_lock lock(expiries_mutex_);
    for (const auto& [id, until] : expiries_)
      if (until <= now_ms) due.push_back(id);
  }
  if (due.empty()) return false;
  bool removed = false;
  {
    std::unique_lock lock(control_mutex_);
    for (const auto& id : due) removed |= control_.erase(id) > 0;
  }
  {
    std::unique_lock lock(ports_mutex_);
    for (const auto& id : due) removed |= ports_.erase(id) > 0;
  }
  if (removed) raise_generation();
  return removed;
}

bool same_behind(const BehindTable& a, const BehindTable& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return false;
    if (x.second == y.second) return true;
    return x.second && y.second && *x.second == *y.second;
  });
}

bool Trust::set_signed(std::optional<SignedAccess> access) {
  const bool in_force = access.has_value();
  if (in_force) {
    // The control plane's lists do not count beside the signed rules.
    { std::unique_lock lock(control_mutex_); control_.clear(); }
    { std::unique_lock lock(expiries_mutex_); expiries_.clear(); }
    { std::unique_lock lock(ports_mutex_); ports_.clear(); }
    access->permissions = with_permissions_only(std::move(access->permissions));
  }
  bool changed = false;
  {
    std::unique_lock lock(signed_mutex_);
    changed = signed_ != access;
    if (changed) signed_ = std::move(access);
  }
  // Taken only once `signed` is released: readers hold `signed` while they
  // read the machines. Without the rules no query reads the table, so
  // emptying it changes no answer of its own.
  if (!in_force) {
    std::unique_lock lock(machines_mutex_);
    machines_.clear();
  }
  if (changed) raise_generation();
  return changed;
}

bool Trust::set_machines(PrivateMachines machines) {
  {
    std::unique_lock table_lock(machines_mutex_);
    std::unique_lock host_lock(own_host_mutex_);
    if (machines_ == machines.machines && own_host_ == machines.own_host) return false;
    machines_ = std::move(machines.machines);
    own_host_ = machines.own_host;
  }
  raise_generation();
  return true;
}

bool Trust::set_exit_users(ExitUsers users) {
  return replace_unless_same(*this, exit_users_mutex_, exit_users_, std::move(users));
}

bool Trust::set_behind(BehindTable behind) {
  return replace_unless_same(*this, behind_mutex_, behind_, std::move(behind), same_behind);
}

bool Trust::set_removed(bool removed) {
  if (removed_.exchange(removed) == removed) return false;
  raise_generation();
  return true;
}

bool Trust::signed_in_force() const {
  std::shared_lock lock(signed_mutex_);
  return signed_.has_value();
}

PermissionTable Trust::control_peers() const {
  std::shared_lock lock(control_mutex_);
  return control_;
}

PortTable Trust::allowed_ports() const {
  std::shared_lock lock(ports_mutex_);
  return ports_;
}

std::optional<SignedAccess> Trust::signed_access() const {
  std::shared_lock lock(signed_mutex_);
  return signed_;
}

std::optional<std::shared_lock<std::shared_mutex>> Trust::signed_parts_lock() const {
  if (removed_.load()) return std::nullopt;
  std::shared_lock lock(signed_mutex_);
  if (!signed_) return std::nullopt;
  return lock;
}

const MachineGrant* Trust::machine_locked(const EndpointId& machine) const {
  auto it = machines_.find(machine);
  return it == machines_.end() ? nullptr : &it->second;
}

std::optional<MachineGrant> Trust::machine_grant(const EndpointId& machine) const {
  const auto in_force = signed_parts_lock();
  if (!in_force) return std::nullopt;
  std::shared_lock lock(machines_mutex_);
  const MachineGrant* grant = machine_locked(machine);
  if (!grant) return std::nullopt;
  return *grant;
}

bool Trust::machine_outbound(const EndpointId& machine, std::vector<PortRange>& out) const {
  const auto in_force = signed_parts_lock();
  if (!in_force) return false;
  std::shared_lock lock(machines_mutex_);
  const MachineGrant* grant = machine_locked(machine);
  if (!grant) return false;
  out.assign(grant->outbound.begin(), grant->outbound.end());
  return true;
}

MachineTable Trust::signed_machines() const {
  const auto in_force = signed_parts_lock();
  if (!in_force) return {};
  std::shared_lock lock(machines_mutex_);
  return machines_;
}

std::shared_ptr<const BehindGrant> Trust::behind_grant(const EndpointId& peer) const {
  const auto in_force = signed_parts_lock();
  if (!in_force) return nullptr;
  std::shared_lock lock(behind_mutex_);
  auto it = behind_.find(peer);
  return it == behind_.end() ? nullptr : it->second;
}

void Trust::set_approved(ApprovedSubnets approved) {
  std::unique_lock lock(approved_mutex_);
  approved_ = std::move(approved);
}

std::vector<proto::Subnet> Trust::approved_subnets_for(const EndpointId& peer) const {
  if (removed_.load() || !signed_in_force()) return {};
  std::shared_lock lock(approved_mutex_);
  if (!approved_.admins.contains(peer)) return {};
  return approved_.subnets;
}

bool Trust::is_exit_user(const EndpointId& peer) const {
  const auto in_force = signed_parts_lock();
  if (!in_force) return false;
  std::shared_lock lock(exit_users_mutex_);
  return exit_users_.contains(peer);
}

std::optional<std::uint16_t> Trust::own_host() const {
  std::shared_lock signed_lock(signed_mutex_);
  if (!signed_) return std::nullopt;
  std::shared_lock lock(own_host_mutex_);
  return own_host_;
}

PermissionTable Trust::allowed_peers() const {
  if (removed_.load()) return {};
  std::shared_lock signed_lock(signed_mutex_);
  if (signed_) return signed_->permissions;
  std::shared_lock lock(control_mutex_);
  return control_;
}

bool Trust::control_entry_expired(const EndpointId& peer) const {
  const std::uint64_t now = clock_.now_ms();
  const auto expiry = control_expiry(peer);
  return expiry && *expiry <= now;
}

std::optional<std::uint64_t> Trust::control_expiry(const EndpointId& peer) const {
  std::shared_lock lock(expiries_mutex_);
  auto it = expiries_.find(peer);
  if (it == expiries_.end()) return std::nullopt;
  return it->second;
}

proto::Permissions Trust::peer_permissions(const EndpointId& peer) const {
  // A trusted peer keeps everything, also on a machine its network removed.
  if (local_.contains(peer)) return proto::Permissions{permission_bits};
  if (removed_.load()) return {};
  std::shared_lock signed_lock(signed_mutex_);
  if (signed_) {
    auto it = signed_->permissions.find(peer);
    return it == signed_->permissions.end() ? proto::Permissions{} : it->second;
  }
  if (control_entry_expired(peer)) return {};
  std::shared_lock lock(control_mutex_);
  auto it = control_.find(peer);
  return it == control_.end() ? proto::Permissions{} : it->second;
}

std::vector<PortRange> Trust::allowed_port_ranges(const EndpointId& peer) const {
  std::shared_lock signed_lock(signed_mutex_);
  // While no port list is known, not even a trusted peer reaches a port.
  if (ports_off_.load() && !signed_) return {};
  if (local_.contains(peer)) return {PortRange{1, 65535}};
  if (removed_.load()) return {};
  if (signed_) {
    auto it = signed_->ports.find(peer);
    return it == signed_->ports.end() ? std::vector<PortRange>{} : it->second;
  }
  if (control_entry_expired(peer)) return {};
  std::shared_lock lock(ports_mutex_);
  auto it = ports_.find(peer);
  return it == ports_.end() ? std::vector<PortRange>{} : it->second;
}

bool Trust::may_use_ports(const EndpointId& peer) const {
  if (ports_off_.load() && !signed_in_force()) return false;
  if (has_some_permission(peer_permissions(peer))) return true;
  return !allowed_port_ranges(peer).empty();
}

std::string_view permission_word(proto::Permission permission) {
  return proto::permission_names[static_cast<std::size_t>(permission)].second;
}

bool has_permission(const PermissionCheck& check) {
  return check.trust->peer_permissions(check.peer).has(permission_bit(check.permission));
}

Error permission_lost_error(const PermissionCheck& check) {
  return Error(fmt::format("stopped: this device lost the {} permission on this machine",
                           permission_word(check.permission)));
}

Task<void> wait_permission_lost(PermissionCheck check) {
  auto changes = check.trust->generation().reader();
  for (;;) {
    if (!has_permission(check)) co_return;
    if (auto changed = co_await changes.changed(); !changed) co_return;
    (void)changes.get();
  }
}

}  // namespace quorvel::daemon
