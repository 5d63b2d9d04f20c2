/*
 * Lists and takes out invitations and access rules, and removes a person along with what hangs on
 * them. The edits work in place on a Draft, which pairs the document's numbered people with a
 * directory that gives those numbers their addresses. Invitations become listings through one
 * function, which both the full list and the taking of a single key go through, so the ids and
 * roles they show agree.
 */
#include "mesh/rules/people_and_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/encoding.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

// Six bytes make an id of 12 hexadecimal digits. Nothing here keeps ids unique, so one id may
// stand for several invitations.
constexpr std::size_t key_id_bytes = 6;

const Entry* entry_numbered(const Draft& draft, std::uint32_t number) {
  for (const Entry& e : draft.directory.people)
    if (e.number == number) return &e;
  return nullptr;
}

const Person* person_numbered(const Document& d, std::uint32_t number) {
  for (const Person& p : d.people)
    if (p.number == number) return &p;
  return nullptr;
}

// In the document a user selector's email field holds the person's stored number, so numbers are
// compared, not addresses. Selectors of other kinds do not match.
bool names_person(const Selector& s, std::uint32_t number) {
  const auto* user = std::get_if<proto::selector::User>(&s);
  return user && stored_person_number(user->email) == number;
}

}  // namespace

std::string invite_key_id(const Invite& invite) {
  return crypto::to_hex(std::span<const std::uint8_t>(invite.gate.data(), key_id_bytes));
}

proto::JoinKeyInfo invite_key_info(const Draft& draft, const Invite& invite) {
  proto::JoinKeyInfo info;
  info.id = invite_key_id(invite);
  info.kind = invite.kind == KeyKind::Agent ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  info.reusable = invite.reusable;
  // An invitation of a person makes an admin only while that person is one.
  bool admin = invite.role == Role::Admin;
  if (invite.owner) {
    const Person* p = person_numbered(draft.document, *invite.owner);
    // An Admin invitation whose owner is now a Member, or is gone from the document, is listed as
    // Member.
    admin = admin && p && p->role == Role::Admin;
    if (const Entry* e = entry_numbered(draft, *invite.owner)) info.user = e->email;
  }
  info.role = admin ? Role::Admin : Role::Member;
  // An inviting device that is no longer a member leaves created_by unset; one without a known
  // owner is shown by its name alone.
  if (const Member* m = find_member(draft.document, invite.by)) {
    const Entry* e = m->owner ? entry_numbered(draft, *m->owner) : nullptr;
    info.created_by = e ? fmt::format("{} ({})", m->name, e->email) : m->name;
  }
  info.created_ms = invite.made_ms;
  info.expires_ms = invite.until_ms;
  return info;
}

std::vector<proto::JoinKeyInfo> join_keys_from_rules(const Draft& rules, std::uint64_t now_ms) {
  std::vector<proto::JoinKeyInfo> out;
  for (const Invite& invite : rules.document.invites) {
    // The end itself counts as over: until_ms 1000 is left out at now_ms 1000. Without until_ms an
    // invitation does not end.
    if (invite.until_ms && *invite.until_ms <= now_ms) continue;
    out.push_back(invite_key_info(rules, invite));
    out.back().uses = 0;
  }
  return out;
}

Result<proto::JoinKeyInfo> draft_take_join_key(Draft& draft, std::string_view id) {
  const std::string wanted = ascii_lower(trim_space(id));
  auto keys = join_keys_from_rules(draft, draft.time_ms);
  // Newest first, so that the search below meets the newest listing of a shared id; among equal
  // times the order of the invitations stays.
  std::stable_sort(keys.begin(), keys.end(), [](const proto::JoinKeyInfo& a, const proto::JoinKeyInfo& b) {
    return a.created_ms > b.created_ms;
  });
  auto it = std::find_if(keys.begin(), keys.end(), [&](const proto::JoinKeyInfo& k) { return k.id == wanted; });
  if (it == keys.end()) return fail(fmt::format("join key {} not found", wanted));
  // Ids alone are compared here, so ended invitations with the same id go too, although an id that
  // only ended ones carry was refused above. The listing is separate from the invitations and
  // outlives them.
  std::erase_if(draft.document.invites, [&](const Invite& i) { return invite_key_id(i) == wanted; });
  return std::move(*it);
}

Result<proto::Rule> draft_find_rule(Draft& draft, std::uint64_t id) {
  auto& access = draft.document.access;
  auto it = std::find_if(access.begin(), access.end(), [&](const proto::Rule& r) { return r.id == id; });
  if (it == access.end()) return fail(fmt::format("rule {} not found", id));
  // Copied before the erase, which would invalidate the iterator.
  proto::Rule found = *it;
  std::erase_if(access, [&](const proto::Rule& r) { return r.id == id; });
  return found;
}

Result<RemovedPerson> draft_remove_person(Draft& draft, std::string_view email) {
  const std::uint32_t number = QV_TRY(find_person(draft.directory.people, email));
  Document& d = draft.document;
  // draft.by is a device, so removing oneself is recognised by that device's owner.
  if (const Member* self = find_member(d, draft.by); self && self->owner == number)
    return fail("you cannot remove yourself; ask another admin");
  // Read while the person is still in the draft; the last erasures take both records of them away.
  RemovedPerson removed{QV_TRY(person_entry(draft, number)), {}};

  // The ids are gathered first, so that the removal does not change the list while it is being
  // walked.
  std::vector<Bytes32> owned;
  for (const Member& m : d.devices)
    if (m.owner == number) owned.push_back(m.id);
  for (const proto::Device& device : draft_remove_devices(draft, owned)) removed.devices.push_back(device.name);

  auto named = [&](const Selector& s) { return names_person(s, number); };
  // A rule goes when the person stands on either side; left in, it would name a number that no
  // person has.
  std::erase_if(d.access, [&](const proto::Rule& r) { return named(r.spec.from) || named(r.spec.to); });
  std::erase_if(d.ports, [&](const proto::PortRule& r) { return named(r.spec.from) || named(r.spec.to); });
  std::erase_if(d.machines, [&](const MachineRule& r) { return named(r.spec.from) || named(r.spec.to); });
  std::erase_if(d.subnets.rules, [&](const SubnetRule& r) { return named(r.spec.from); });
  std::erase_if(d.exits.rules, [&](const ExitRule& r) { return named(r.spec.from) || named(r.spec.via); });
  std::erase_if(d.invites, [&](const Invite& i) { return i.owner == number; });
  std::erase_if(d.people, [&](const Person& p) { return p.number == number; });
  std::erase_if(draft.directory.people, [&](const Entry& e) { return e.number == number; });
  return removed;
}

}  // namespace quorvel::mesh::rules
