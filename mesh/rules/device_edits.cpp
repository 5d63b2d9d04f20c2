/*
 * Changes the member list of a draft and keeps the rest of the document in step with it. Admission
 * either renews a member or appends a new one; recovery drops the recovering side's other devices,
 * lowers the roles, and then runs that same admission before raising the one device. Removal by
 * name and recovery both go through draft_remove_devices, which also takes out the rules,
 * approvals and invitations tied to a device. Some of these refer to devices by name and others by
 * id, so both are collected before the members go.
 */
#include "mesh/rules/device_edits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/run_as.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

bool contains(std::span<const Bytes32> ids, const Bytes32& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A selector that does not pick by device name gives null here and never matches, so a rule that
// covers a removed device in another way stays.
bool names_one_of(const Selector& s, std::span<const std::string> names) {
  const std::string* n = selected_device_name(s);
  return n && std::find(names.begin(), names.end(), *n) != names.end();
}

bool host_held(std::span<const Member> members, std::uint16_t host) {
  return std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.host == host; });
}

}  // namespace

Result<proto::Device> draft_admit_device(Draft& draft, const proto::Waiting& waiting) {
  std::optional<std::uint32_t> person;
  if (waiting.email) {
    const std::string address = normal_address(*waiting.email);
    const auto& entries = draft.directory.people;
    // Entries hold normalised addresses, so the waiting one is normalised first; compared raw, a
    // known person could be missed and added again.
    if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.email == address; }))
      QV_TRY(add_person_draft(draft, *waiting.email, "", Role::Member));
    person = QV_TRY(find_person(draft.directory.people, *waiting.email));
  }
  Document& d = draft.document;
  if (Member* existing = find_member(d, waiting.id)) {
    // With owner 7 and a device that came without an address, 7 is compared with an empty person
    // and refused. A member without an owner matches only when no address came.
    const bool same_owner = existing->owner ? existing->owner == person : !waiting.email;
    // Only machine or not counts here; a change between other places still renews, and the stored
    // place stays as it was.
    const bool same_kind = (existing->place == Place::Machine) == (waiting.place == Place::Machine);
    if (!same_owner || !same_kind)
      return fail(fmt::format("{} is here as something else; remove it first", existing->name));
    existing->renewed_ms = draft.time_ms;
    return draft_device_record(draft, *existing);
  }
  Member m;
  m.id = waiting.id;
  m.place = waiting.place;
  m.name = unique_device_name(draft, waiting.name);
  const bool personal = waiting.email && waiting.place != Place::Machine;
  // Owner and own role go together: effective_role answers Member at once for an own role of
  // Member, so Admin is needed here for the person's role to count at all.
  if (personal) m.owner = person;
  // A person's device takes that person's role through its owner.
  m.role = personal ? Role::Admin : Role::Member;
  m.renewed_ms = draft.time_ms;
  // A requested host is kept only while no member holds it; with a clash or no request, free_host
  // picks one from the current members.
  m.host = waiting.host && !host_held(d.devices, *waiting.host) ? waiting.host : free_host(d.devices);
  // A device removed earlier may come back, and its id must then not stand in both lists.
  std::erase_if(d.removed, [&](const Removed& r) { return r.id == waiting.id; });
  d.devices.push_back(std::move(m));
  return draft_device_record(draft, d.devices.back());
}

Result<void> admit_device_as_admin(Draft& draft, const proto::Waiting& waiting) {
  static constexpr const char* not_an_admin = "sign in on this device as somebody who is an admin of the network first";
  Document& d = draft.document;
  std::optional<std::uint32_t> person;
  // Without an address the recovery speaks for no person, which is accepted only while no person
  // is an admin.
  if (!waiting.email) {
    if (std::any_of(d.people.begin(), d.people.end(), [](const Person& p) { return p.role == Role::Admin; }))
      return fail(not_an_admin);
  } else {
    person = QV_TRY(find_person(draft.directory.people, *waiting.email));
    auto p = std::find_if(d.people.begin(), d.people.end(), [&](const Person& x) { return x.number == *person; });
    if (p == d.people.end() || p->role != Role::Admin) return fail(not_an_admin);
  }

  // Collected before anything changes: the test for devices without an owner reads their Admin
  // role, which is reset below, and the removal shrinks the list being walked.
  std::vector<Bytes32> own;
  for (const Member& m : d.devices) {
    if (m.id == waiting.id || m.place == Place::Machine) continue;
    if (person ? m.owner == person : !m.owner && m.role == Role::Admin) own.push_back(m.id);
  }
  draft_remove_devices(draft, own);

  for (Person& p : d.people)
    if (!person || p.number != *person) p.role = Role::Member;
  // Resets the waiting device too if it is already a member, since admission only renews it; its
  // role is raised again after that.
  for (Member& m : d.devices) m.role = Role::Member;
  d.invites.clear();

  QV_TRY(draft_admit_device(draft, waiting));
  Member* admitted = find_member(d, waiting.id);
  if (!admitted) return fail("device not found");
  admitted->role = Role::Admin;
  // admin_devices counts only App members, so with another place the network would be left without
  // this signer.
  admitted->place = Place::App;
  d.recovered = Recovery{admitted->name, draft.time_ms};
  return {};
}

Result<proto::Device> draft_remove_device(Draft& draft, std::string_view name) {
  const std::size_t at = QV_TRY(find_device(draft.document.devices, name));
  // A copy, not a reference: the removal erases the member while this id is still being compared.
  const Bytes32 id = draft.document.devices[at].id;
  if (id == draft.by) return fail("an admin device cannot remove itself");
  auto removed = draft_remove_devices(draft, std::span(&id, 1));
  if (removed.empty()) return fail("device not found");
  return std::move(removed.back());
}

std::vector<proto::Device> draft_remove_devices(Draft& draft, std::span<const Bytes32> ids) {
  Document& d = draft.document;
  std::vector<proto::Device> records;
  std::vector<std::string> names;
  std::vector<Bytes32> gone;
  // Records are made while the members are still in the document, because the erase below destroys
  // them.
  for (const Member& m : d.devices)
    if (contains(ids, m.id)) {
      records.push_back(draft_device_record(draft, m));
      names.push_back(m.name);
      gone.push_back(m.id);
    }
  std::erase_if(d.devices, [&](const Member& m) { return contains(ids, m.id); });

  // One side naming a removed device is enough to drop the whole rule.
  auto named = [&](const Selector& s) { return names_one_of(s, names); };
  std::erase_if(d.access, [&](const proto::Rule& r) { return named(r.spec.from) || named(r.spec.to); });
  std::erase_if(d.ports, [&](const proto::PortRule& r) { return named(r.spec.from) || named(r.spec.to); });
  std::erase_if(d.machines, [&](const MachineRule& r) { return named(r.spec.from) || named(r.spec.to); });
  std::erase_if(d.subnets.rules, [&](const SubnetRule& r) { return named(r.spec.from); });
  std::erase_if(d.exits.rules, [&](const ExitRule& r) { return named(r.spec.from) || named(r.spec.via); });

  std::erase_if(d.subnets.approved, [&](const Approval& a) { return contains(ids, a.machine); });
  std::erase_if(d.exits.approved, [&](const ExitApproval& a) { return contains(ids, a.machine); });
  std::erase_if(d.fronts, [&](const Chosen& c) { return contains(ids, c.machine); });
  if (d.pq) std::erase_if(d.pq->keys, [&](const auto& k) { return contains(ids, k.first); });

  // A run-as part from a newer program is carried on untouched.
  if (auto run_as = decode_run_as_part(d.run_as)) {
    drop_run_as_machines(*run_as, gone);
    d.run_as = encode_run_as_part(*run_as);
  }

  std::erase_if(d.removed, [&](const Removed& r) { return contains(ids, r.id); });
  // Each id passed in is noted, member or not: for A and B with only A a member, one record is
  // returned but two removals are noted. Older notes for the same ids were erased just above, so
  // the newest version number stands.
  for (const Bytes32& id : ids) d.removed.push_back(Removed{id, draft.number, draft.time_ms});
  // Invitations made by a removed device end with it.
  std::erase_if(d.invites, [&](const Invite& i) { return contains(ids, i.by); });
  return records;
}

Result<proto::Device> draft_set_tags(Draft& draft, std::string_view name, std::span<const std::string> add,
                                     std::span<const std::string> remove) {
  for (auto list : {add, remove})
    for (const std::string& tag : list)
      if (!is_tag(tag)) return fail(invalid_tag_text(tag));
  const std::size_t at = QV_TRY(find_device(draft.document.devices, name));
  Member& m = draft.document.devices[at];
  // Removing comes before adding, so a tag in both lists ends up present. With x and z held, x
  // removed, and y, x, y added, the list becomes z, y, x, y and, after sorting and dropping
  // repeats, x, y, z.
  std::erase_if(m.tags,
                [&](const std::string& t) { return std::find(remove.begin(), remove.end(), t) != remove.end(); });
  m.tags.insert(m.tags.end(), add.begin(), add.end());
  std::sort(m.tags.begin(), m.tags.end());
  m.tags.erase(std::unique(m.tags.begin(), m.tags.end()), m.tags.end());
  // Counted after repeats are gone, so adding a tag the device already has costs nothing.
  if (m.tags.size() > max_device_tags) return fail(fmt::format("a device can have at most {} tags", max_device_tags));
  return draft_device_record(draft, m);
}

}  // namespace quorvel::mesh::rules
