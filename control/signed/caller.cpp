/*
 * Turns a device id into the caller record the handlers work from, and answers what that caller
 * may do. The access check weighs the record's status, while the signer and admin questions are
 * settled by the network's rules, not by the stored role. Recovery keys live apart, in a memory
 * shared through the server and guarded by its mutex.
 */
#include "control/signed/caller.hpp"

#include <algorithm>

#include "control/signed/trust_checks.hpp"
#include "control/server/caller.hpp"
#include "control/store/devices.hpp"

namespace quorvel::signed_rules {

const Logger& trust_log() {
  static const Logger log = log_for(trust_log_target);
  return log;
}

Caller caller_from(const store::StoredDevice& stored, std::uint64_t now_ms) {
  Caller c;
  c.id = stored.device.id;
  c.name = stored.device.name;
  c.network = stored.network;
  c.network_name = stored.network_name;
  c.email = stored.person;
  c.person = stored.device.kind == proto::DeviceKind::Client;
  c.admin = stored.device.role == proto::Role::Admin;
  c.host = stored.host;
  c.info = stored.device.info;
  // Waiting is decided first, so a device that is both unapproved and past its expiry is Waiting.
  // Only a Client device can expire, and the expiry moment itself counts: expires_ms 1000 at
  // now_ms 1000 is Expired.
  if (!stored.approved || stored.device.status == proto::DeviceStatus::Pending)
    c.status = Status::Waiting;
  else if (c.person && stored.device.expires_ms && *stored.device.expires_ms <= now_ms)
    c.status = Status::Expired;
  return c;
}

Refusable<Caller> caller_record(store::LockedStore& store, const Bytes32& id, std::uint64_t now_ms) {
  auto stored = QV_STORE_REFUSE(store::store_get_device(store, id));
  if (!stored)
    return refused(proto::ControlErrorCode::NotEnrolled, "this device is not enrolled; join with a key first");
  return caller_from(*stored, now_ms);
}

Refusable<Caller> caller_device(const ControlServer& server, const Bytes32& id) {
  auto store = server.lock_store();
  return caller_record(store, id, server.now_ms());
}

bool in_signers(const store::Known& known, const Bytes32& id) { return is_signer(known.headers, id); }

Refusable<void> check_rules_access(store::LockedStore& store, const Caller& caller, const store::Known& known) {
  switch (caller.status) {
    case Status::Active: return {};
    case Status::Waiting:
      return refused(proto::ControlErrorCode::PendingApproval,
                     fmt::format("this device ({}) has no access until an admin says yes to it", caller.name));
    case Status::Expired:
      // An expired signer still gets through when store_asks_again says yes; the store is not
      // asked about a device outside the signers.
      if (in_signers(known, caller.id) && QV_STORE_REFUSE(store::store_asks_again(store, caller.id))) return {};
      return refused(proto::ControlErrorCode::Expired,
                     "this device's access has expired: sign in on it again, or ask an admin for a new invite");
  }
  return {};
}

// Each failure reads as no: a store error, a network without rules, refused access. One lock spans
// all the steps, so they judge the same stored state.
bool is_signing_device(const ControlServer& server, const Caller& caller) {
  auto store = server.lock_store();
  auto known = store::store_load_trust(store, caller.network);
  if (!known || !*known) return false;
  if (!check_rules_access(store, caller, **known)) return false;
  return in_signers(**known, caller.id);
}

// An email leads through the directory to a number, and the number to a role: entry 7 needs a
// person numbered 7 with the Admin role. A client without an email counts as admin only while the
// rules name no admin.
bool is_admin_by_rules(const store::Known& known, const Caller& caller) {
  if (!caller.person) return false;
  const auto& people = known.document.people;
  if (!caller.email)
    return std::none_of(people.begin(), people.end(),
                        [](const mesh::rules::Person& p) { return p.role == proto::Role::Admin; });
  if (!known.directory) return false;
  const mesh::rules::Entry* entry = person_by_email(known.directory->people, *caller.email);
  if (!entry) return false;
  return std::any_of(people.begin(), people.end(), [&](const mesh::rules::Person& p) {
    return p.number == entry->number && p.role == proto::Role::Admin;
  });
}

std::shared_ptr<TrustMemory> trust_memory(const ControlServer& server) { return server.part<TrustMemory>(); }

std::optional<Bytes32> recovering_key(const ControlServer& server, const Bytes32& device) {
  auto memory = trust_memory(server);
  const SteadyTime now = server.clock().steady_now();
  std::lock_guard lock(memory->recovering_mutex);
  // Dropping old entries before the search means that a key whose age has reached
  // recovery_proof_life is not returned.
  std::erase_if(memory->recovering, [&](const auto& e) { return now - e.second.at >= recovery_proof_life; });
  auto it = memory->recovering.find(device);
  if (it == memory->recovering.end()) return std::nullopt;
  return it->second.key;
}

void forget_recovering(const ControlServer& server, const Bytes32& device) {
  auto memory = trust_memory(server);
  std::lock_guard lock(memory->recovering_mutex);
  memory->recovering.erase(device);
}

void record_audit(const ControlServer& server, std::string_view network, const Bytes32& acting, std::string_view text) {
  // Without the qualifier this would call itself.
  server::record_audit(server, network, acting, text);
}

}  // namespace quorvel::signed_rules
