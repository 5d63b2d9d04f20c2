// Join keys and the people of a network.

#include <algorithm>
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/server/families.hpp"
#include "control/server/keys_people.hpp"
#include "control/server/network_view.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/people.hpp"
#include "control/store/roles.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

// Changes only the bytes A to Z, whatever the locale; the bytes of accented letters stay as they
// are, so "É" and "é" remain different.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_email(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

// The role counts only for clients: a key for an Agent reads "machine" whatever role it carries.
std::string key_words(proto::DeviceKind kind, proto::Role role) {
  if (kind == proto::DeviceKind::Agent) return "machine";
  return role == proto::Role::Admin ? "admin client" : "client";
}

std::string role_word(proto::Role role) { return role == proto::Role::Admin ? "admin" : "member"; }

// Cuts each relay at its first '#': "host#abc" becomes "host". An entry without one stays whole,
// because find then gives npos and substr takes everything.
std::vector<std::string> without_keys(const std::vector<std::string>& relays) {
  std::vector<std::string> out;
  for (const auto& r : relays) out.emplace_back(r.substr(0, r.find('#')));
  return out;
}

// The server's own addresses now: its relay addresses when it has any, its
// direct addresses otherwise.
proto::DeviceAddrs server_addrs(const ControlServer& server) {
  proto::DeviceAddrs out;
  auto endpoint = server.inner().endpoint.get();
  // Without an endpoint the lists stay empty, and a ticket made now carries no current address of
  // the server.
  if (!endpoint || !*endpoint) return out;
  for (const auto& addr : (*endpoint)->own_addresses().addresses) out.direct.push_back(addr.text());
  // With no address reported as its own, the endpoint's local address stands in, so the direct
  // list is not empty.
  if (out.direct.empty()) out.direct.push_back((*endpoint)->local_addr().text());
  return out;
}

}  // namespace

// Moves to the next unit at two of it, so a larger unit never reads as 1, and rounds down: 119
// gives "119s", 3600 gives "60m", 7199 gives "119m" and 172800 gives "2d".
std::string duration_text(std::uint64_t secs) {
  if (secs < 120) return fmt::format("{}s", secs);
  if (secs < 7200) return fmt::format("{}m", secs / 60);
  if (secs < 172800) return fmt::format("{}h", secs / 3600);
  return fmt::format("{}d", secs / 86400);
}

Refusable<proto::JoinTicket> make_join_ticket(const ControlServer& server, std::string_view network,
                                              const std::string& key) {
  // The lambda holds the store lock only for this read; it is released before the endpoint is
  // asked and before relays_for_network is called with the server.
  store::StoreResult<store::OwnRelays> own = [&] {
    auto locked = server.lock_store();
    return store::store_network_relays(locked, network);
  }();
  if (!own) return refuse(storage_error(own.error()));
  proto::JoinTicket ticket;
  auto endpoint = server.inner().endpoint.get();
  if (endpoint && *endpoint) ticket.control = (*endpoint)->id();
  ticket.key = key;
  const auto current = server_addrs(server);
  // A network with its own relays gets them twice: whole in ticket.relays, and with the part from
  // '#' cut off as the addresses of the server. Without the fallback the server's current
  // addresses are left out of the ticket; with it they follow the network's own.
  if (!own->relays.empty()) {
    ticket.relays = own->relays;
    ticket.control_addrs.relays = without_keys(own->relays);
    if (own->fallback) {
      ticket.control_addrs.relays.insert(ticket.control_addrs.relays.end(), current.relays.begin(),
                                         current.relays.end());
      ticket.control_addrs.direct = current.direct;
    }
  } else {
    auto relays = relays_for_network(server, network);
    // A refusal here does not stop the ticket: its relay list stays empty and the server's current
    // addresses still go in.
    if (relays) ticket.relays = std::move(relays->relays);
    ticket.control_addrs = current;
  }
  return ticket;
}

// Admin clients get the key they ask for, within what the store accepts; other callers must be a
// person and have the request narrowed to their own devices first. The spec, not the request, goes
// to the store and into the audit text, so both show the narrowed values.
Answered handle_create_join_key(const ControlServer& server, const Caller& caller, const rq::CreateJoinKey& request) {
  store::JoinKeySpec spec;
  spec.kind = request.kind;
  spec.role = request.role;
  spec.reusable = request.reusable;
  spec.lifetime_secs = request.ttl_secs;
  spec.person = request.user;
  // Both parts are needed: a machine does not count as an admin here, whatever its role says.
  const bool admin = caller.device.kind == proto::DeviceKind::Client && caller.device.role == proto::Role::Admin;
  if (!admin) {
    if (!caller.person) return refuse(ControlErrorCode::Forbidden, std::string(only_admins_message));
    if (request.kind != proto::DeviceKind::Client || request.reusable) {
      return refuse(ControlErrorCode::Forbidden, "you can only create single-use keys for your own devices");
    }
    // A request that names nobody passes, since the next step fills in the caller's own person.
    if (request.user && !same_email(*request.user, *caller.person)) {
      return refuse(ControlErrorCode::Forbidden, "you can only create keys for your own devices");
    }
    // Taken from the caller record even when the request named the same person, so the record's
    // spelling of the email is the one stored.
    spec.person = caller.person;
    // Zero means no expiry, so it is capped like any value that is too long: 0 and 7200 both
    // become 3600, while 600 stays 600. An admin's zero is kept and is audited as "no expiry".
    if (spec.lifetime_secs == 0 || spec.lifetime_secs > 3600) spec.lifetime_secs = 3600;
  }
  store::StoreResult<store::MadeJoinKey> made = [&] {
    auto locked = server.lock_store();
    return store::store_create_join_key(locked, caller.network, spec, store::KeyMaker{caller.device.id, std::nullopt},
                                        server.now_ms());
  }();
  if (!made) return refuse(answer_from_store_error(made.error()));
  log().info("join key created by={} kind={} reusable={}", caller.device.name,
             spec.kind == proto::DeviceKind::Agent ? "Agent" : "Client", spec.reusable);
  // Written only once the store has made the key, so a refused request leaves no record. An
  // admin's reusable machine key without an expiry reads "created a reusable machine join key (no
  // expiry)".
  record_audit(server, caller.network, caller.device.id,
               fmt::format("created a {} {} join key{} ({})", spec.reusable ? "reusable" : "single-use",
                           key_words(spec.kind, spec.role), spec.person ? " for " + *spec.person : std::string(),
                           spec.lifetime_secs ? "expires in " + duration_text(spec.lifetime_secs)
                                              : std::string("no expiry")));
  auto ticket = make_join_ticket(server, caller.network, made->key);
  if (!ticket) return refuse(std::move(ticket).error());
  return proto::control_answer::JoinKey{made->key, made->expires_ms, std::move(*ticket)};
}

// Only reads, so there is no audit record or announcement; the lock is held until the answer is
// built.
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ListKeys&) {
  auto locked = server.lock_store();
  auto keys = store::store_list_join_keys(locked, admin.network, server.now_ms());
  if (!keys) return refuse(answer_from_store_error(keys.error()));
  return proto::control_answer::Keys{std::move(*keys)};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RevokeKey& request) {
  // The store hands back the removed key's details, which the log, the audit text and the answer
  // use after the lock is gone. A key with no recorded maker is audited as made by
  // "quorvel-control".
  store::StoreResult<proto::JoinKeyInfo> removed = [&] {
    auto locked = server.lock_store();
    return store::store_remove_join_key(locked, admin.network, request.key, server.now_ms());
  }();
  if (!removed) return refuse(answer_from_store_error(removed.error()));
  log().info("join key revoked by={} key={}", admin.device.name, removed->id);
  record_audit(server, admin.network, admin.device.id,
               fmt::format("revoked join key {} made by {}", removed->id,
                           removed->created_by.value_or("quorvel-control")));
  return proto::control_answer::KeyRevoked{std::move(*removed)};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ListUsers&) {
  auto locked = server.lock_store();
  auto users = store::store_list_users(locked, admin.network);
  if (!users) return refuse(answer_from_store_error(users.error()));
  return proto::control_answer::Users{std::move(*users)};
}

// Makes two store calls, each under its own lock: the first adds the person, the second creates a
// single-person client key as their invite. The ticket is built from that key, and the key's
// expiry goes into the answer.
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::AddUser& request) {
  // Checked before the store is touched, so a bad lifetime adds nobody. Zero, which means no
  // expiry, is refused for admins; a member's lifetime passes on to the store as it is.
  if (request.role == proto::Role::Admin && (request.ttl_secs < 1 || request.ttl_secs > store::max_admin_key_secs)) {
    return refuse(ControlErrorCode::Invalid, "invites and keys that make admins last at most 7 days");
  }
  store::StoreResult<proto::User> added = [&] {
    auto locked = server.lock_store();
    return store::store_add_user(locked, admin.network, request.email, request.role, request.name, server.now_ms());
  }();
  if (!added) return refuse(answer_from_store_error(added.error()));
  store::JoinKeySpec spec;
  spec.kind = proto::DeviceKind::Client;
  spec.role = request.role;
  spec.lifetime_secs = request.ttl_secs;
  // Uses the email as the store returned it, not as the request spelled it, so that the invite
  // names the stored person.
  spec.person = added->email;
  store::StoreResult<store::MadeJoinKey> invite = [&] {
    auto locked = server.lock_store();
    return store::store_create_join_key(locked, admin.network, spec, store::KeyMaker{admin.device.id, std::nullopt},
                                        server.now_ms());
  }();
  if (!invite) return refuse(answer_from_store_error(invite.error()));
  log().info("person added by={} user={} role={}", admin.device.name, added->email, role_word(request.role));
  record_audit(server, admin.network, admin.device.id,
               fmt::format("added {} as {} and created an invite", added->email, role_word(request.role)));
  auto ticket = make_join_ticket(server, admin.network, invite->key);
  if (!ticket) return refuse(std::move(ticket).error());
  return proto::control_answer::UserAdded{std::move(*added), std::move(*ticket), invite->expires_ms};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RemoveUser& request) {
  // Compared without regard to ASCII case, so a different spelling of one's own email is still
  // caught. A caller without a person has nobody to compare and passes.
  if (admin.person && same_email(*admin.person, request.email)) {
    return refuse(ControlErrorCode::Invalid, "you cannot remove yourself; ask another admin");
  }
  // One store call under one lock removes the person and reports the devices, rules and keys that
  // went with them; the rest of the method only tells others about it.
  store::StoreResult<store::RemovedPerson> removed = [&] {
    auto locked = server.lock_store();
    return store::store_remove_user(locked, admin.network, request.email);
  }();
  if (!removed) return refuse(answer_from_store_error(removed.error()));
  const auto devices = fmt::format("{}", fmt::join(removed->devices, ", "));
  log().info("person removed by={} user={} devices={}", admin.device.name, removed->user.email, devices);
  // Parts with nothing to report are left out. With devices a and b, two rules and no keys the
  // text ends "and their devices a, b; removed 2 rule(s) that named them".
  std::string text = fmt::format("removed {}", removed->user.email);
  if (!removed->devices.empty()) text += " and their devices " + devices;
  if (removed->removed_rules > 0) text += fmt::format("; removed {} rule(s) that named them", removed->removed_rules);
  if (removed->removed_keys > 0) text += fmt::format("; deleted {} join key(s)", removed->removed_keys);
  record_audit(server, admin.network, admin.device.id, text);
  // Comes after the store call has succeeded and its lock is released, so the announcement never
  // speaks of a change that was refused.
  announce_change(server, admin.network);
  // The user and the device list are moved out here, so the log and audit texts that read them
  // have to be built before.
  return proto::control_answer::UserRemoved{std::move(removed->user), std::move(removed->devices)};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::SetUserRole& request) {
  // Only a step down to Member is stopped; an admin who sets their own role to Admin goes through
  // to the store.
  if (request.role == proto::Role::Member && admin.person && same_email(*admin.person, request.email)) {
    return refuse(ControlErrorCode::Invalid, "you cannot remove your own admin role; ask another admin");
  }
  store::StoreResult<store::RoleChange> changed = [&] {
    auto locked = server.lock_store();
    return store::store_set_user_role(locked, admin.network, request.email, request.role, server.now_ms());
  }();
  if (!changed) return refuse(answer_from_store_error(changed.error()));
  std::string text = fmt::format("made {} {}", changed->user.email, role_word(request.role));
  // A role change can delete join keys too; the count is mentioned only when it is above zero.
  if (changed->deleted_keys > 0) text += fmt::format("; deleted {} join key(s)", changed->deleted_keys);
  record_audit(server, admin.network, admin.device.id, text);
  announce_change(server, admin.network);
  return proto::control_answer::UserUpdated{std::move(changed->user)};
}

}  // namespace quorvel::server
