/*
 * Applies one admin's change to an open draft: people, roles, invitations, access and port rules,
 * and settings. Bad input is refused before the draft is touched. New people and rules take their
 * numbers from the document's shared counter, and times count from the draft's own clock, not from
 * the moment of the call. What comes back is a record to show to the caller, while the draft
 * itself carries the change forward.
 */
#include "mesh/rules/draft_edits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/blake3.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/signatures.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

// Null for a selector that names no device, for an unknown name and for a device that is not a
// machine. Callers use it only to turn machines away; an unknown name is reported by
// check_devices_named.
const Member* machine_named(const Document& d, const Selector& s) {
  const std::string* name = selected_device_name(s);
  if (!name) return nullptr;
  for (const Member& m : d.devices)
    if (m.name == *name && m.place == Place::Machine) return &m;
  return nullptr;
}

// The pointer leads into d.people and does not survive adding or removing people.
Person* person_numbered(Document& d, std::uint32_t number) {
  for (Person& p : d.people)
    if (p.number == number) return &p;
  return nullptr;
}

}  // namespace

Result<proto::User> add_person_draft(Draft& draft, std::string_view email, std::string_view name, Role role) {
  const std::string address = QV_TRY(check_email(email));
  const std::string_view trimmed = trim_space(name);
  if (trimmed.size() > max_person_name_bytes) return fail("names are at most 128 characters");
  for (const Entry& e : draft.directory.people)
    if (e.email == address) return fail(fmt::format("{} is already in this network", address));
  // Taken only after the checks. The same number goes into the document and the directory, because
  // directory_fits_rules demands the same set in both.
  const std::uint32_t number = take_number(draft.document);
  draft.document.people.push_back(Person{number, role});
  draft.directory.people.push_back(Entry{number, address, std::string(trimmed), draft.time_ms});
  return person_entry(draft, number);
}

Result<proto::User> set_role_draft(Draft& draft, std::string_view email, Role role) {
  const std::uint32_t number = QV_TRY(find_person(draft.directory.people, email));
  Document& d = draft.document;
  // Compares the owner of the signing device with the person being changed, so admins cannot
  // demote themselves. If the signer is not in the document or has no owner, this test does not
  // apply.
  const Member* self = find_member(d, draft.by);
  if (role == Role::Member && self && self->owner == number)
    return fail("you cannot remove your own admin role; ask another admin");
  for (Person& p : d.people)
    if (p.number == number) p.role = role;
  // Invitations record the device that made them, not the person, so the person's devices are
  // collected first.
  std::vector<Bytes32> owned;
  for (const Member& m : d.devices)
    if (m.owner == number) owned.push_back(m.id);
  if (role == Role::Member) {
    // Demotion withdraws the open invitations that this person's devices made, whoever they are
    // for.
    std::erase_if(d.invites,
                  [&](const Invite& i) { return std::find(owned.begin(), owned.end(), i.by) != owned.end(); });
  } else {
    // Promotion reaches the devices the person already owns, not just the entry among the people.
    for (Member& m : d.devices)
      if (m.owner == number) m.role = Role::Admin;
    // Reusable invitations for this person go, since check_invites refuses reusable ones that make
    // admins, and with the new role these would.
    std::erase_if(d.invites, [&](const Invite& i) { return i.owner == number && i.reusable; });
    const std::uint64_t cap = add_saturating(draft.time_ms, admin_invite_days_ms);
    for (Invite& i : d.invites)
      if (i.owner == number) {
        i.role = Role::Admin;
        i.until_ms = i.until_ms ? std::min(*i.until_ms, cap) : cap;
      }
  }
  return person_entry(draft, number);
}

// With a person, the invitation is for a client device and carries the requested role. It makes an
// admin only if that person already is one, which is the same distinction that check_invites
// draws.
Result<std::optional<std::uint64_t>> add_invitation_draft(Draft& draft, const InvitationRequest& request,
                                                          const Bytes32& secret) {
  Document& d = draft.document;
  Invite invite;
  bool makes_admin = false;
  if (request.person) {
    if (request.kind == KeyKind::Agent) return fail("machines do not belong to people; leave out the person");
    const std::string address = normal_address(*request.person);
    auto entry = std::find_if(draft.directory.people.begin(), draft.directory.people.end(),
                              [&](const Entry& e) { return e.email == address; });
    if (entry == draft.directory.people.end())
      return fail(fmt::format("person {} not found (add them on the People page)", *request.person));
    invite.owner = entry->number;
    invite.role = request.role;
    invite.kind = KeyKind::Client;
    const Person* p = person_numbered(d, entry->number);
    makes_admin = p && request.role == Role::Admin && p->role == Role::Admin;
  } else {
    invite.kind = request.kind;
    makes_admin = request.kind == KeyKind::Client && request.role == Role::Admin;
    // Without a person the role starts as Member, and only a client invitation that asked for
    // admin is raised below. A machine's invitation stays at Member whatever was asked.
    invite.role = Role::Member;
  }
  if (makes_admin) {
    if (request.reusable) return fail("keys that make admins cannot be reusable");
    // 0 stands for no end at all, so it has to be refused here along with periods that are too
    // long.
    if (request.valid_secs == 0 || request.valid_secs > admin_invite_secs)
      return fail("invites and keys that make admins last at most 7 days");
    invite.role = Role::Admin;
  }
  // With a draft time of 1000 ms and 3600 seconds the end is 3601000. For 0 seconds until_ms stays
  // empty, and the caller gets that empty value back.
  if (request.valid_secs != 0)
    invite.until_ms = add_saturating(draft.time_ms, mul_saturating(request.valid_secs, 1000));
  // The document gets the public key and a hash of the join key, not the secret itself. Both
  // derive from the secret alone, so using one secret for two open invitations gives repeated
  // values, which check_numbers refuses.
  invite.key = crypto::SecretKey::from_seed(secret).public_key();
  invite.gate = crypto::blake3(crypto::as_bytes(join_key_from_ticket(secret)));
  invite.reusable = request.reusable;
  // check_invites measures the seven days for admin invitations from this time.
  invite.made_ms = draft.time_ms;
  invite.by = draft.by;
  invite.since = draft.number;
  d.invites.push_back(invite);
  return invite.until_ms;
}

// Only selectors that name a device are looked up; others pass. The comparison is exact, so a name
// in another case is not found.
Result<void> check_devices_named(std::span<const Member> members, const Selector& from, const Selector& to) {
  for (const Selector* side : {&from, &to})
    if (const std::string* name = selected_device_name(*side))
      if (std::none_of(members.begin(), members.end(), [&](const Member& m) { return m.name == *name; }))
        return fail(fmt::format("device {} not found", *name));
  return {};
}

// Keeps two copies of the rule: stored has its selectors resolved against the directory and goes
// into the document, while asked keeps them as given and is returned.
Result<proto::Rule> add_rule_draft(Draft& draft, const Selector& from, const Selector& to, proto::Permissions allow) {
  Document& d = draft.document;
  // The id 0 only holds the place until take_number supplies the real one.
  proto::Rule asked{0, proto::RuleSpec{from, to, allow}};
  QV_TRY(check_access_rule(asked.spec));
  if (const Member* m = machine_named(d, from))
    return fail(fmt::format("{} is a machine, and machines get ports only: use --port, for ports of other machines",
                            m->name));
  QV_TRY(check_devices_named(d.devices, from, to));
  proto::Rule stored = asked;
  // Both sides are resolved before a number is taken, so a selector that cannot be resolved uses
  // none up.
  stored.spec.from = QV_TRY(resolve_selector(draft.directory.people, from));
  stored.spec.to = QV_TRY(resolve_selector(draft.directory.people, to));
  asked.id = stored.id = take_number(d);
  d.access.push_back(std::move(stored));
  return asked;
}

// Follows the same path as add_rule_draft, with asked returned and stored kept. Both rule lists
// draw on one counter, so a port rule never shares an id with an access rule while the counter
// still has numbers left.
Result<proto::PortRule> add_port_rule_draft(Draft& draft, const proto::Ports& ports, const Selector& from,
                                            const Selector& to) {
  Document& d = draft.document;
  proto::PortRule asked{0, proto::PortRuleSpec{from, to, ports}};
  QV_TRY(rules::check_port_rule(asked.spec));
  if (const Member* m = machine_named(d, from))
    return fail(fmt::format(
        "{} is a machine, and rules for ports are for client devices: add a rule between machines instead (on the "
        "Access page: from {} to the machine, with the port)",
        m->name, m->name));
  QV_TRY(check_devices_named(d.devices, from, to));
  proto::PortRule stored = asked;
  stored.spec.from = QV_TRY(resolve_selector(draft.directory.people, from));
  stored.spec.to = QV_TRY(resolve_selector(draft.directory.people, to));
  asked.id = stored.id = take_number(d);
  d.ports.push_back(std::move(stored));
  return asked;
}

// Fields left empty in the change keep their present value. An age limit of 0 switches the limit
// off and skips the tests; 3600 seconds is the shortest other value accepted.
Result<proto::NetworkSettings> apply_settings_change(Draft& draft, const SettingsChange& change) {
  proto::NetworkSettings& s = draft.document.settings;
  if (change.max_device_age_secs && *change.max_device_age_secs != 0) {
    const std::uint64_t age = *change.max_device_age_secs;
    if (age < 3600) return fail("the device age limit must be at least an hour");
    const Member* self = find_member(draft.document, draft.by);
    // A signer that is not in the document counts as renewed at time 0, so it is refused unless
    // the draft time itself is below the limit.
    const std::uint64_t renewed = self ? self->renewed_ms : 0;
    // The same sum and boundary by which device_from_rules marks a device expired. Renewed at 1000
    // with a limit of 3600 seconds, the signer is refused from 3601000 on.
    if (draft.time_ms >= add_saturating(renewed, mul_saturating(age, 1000)))
      return fail(
          "this device is older than that and would lose its own access; sign in on it again (or use a new invite) "
          "first");
  }
  if (change.approve_devices) s.approve_devices = *change.approve_devices;
  if (change.reports_on) s.reports.on = *change.reports_on;
  if (change.reports_log) s.reports.log = *change.reports_log;
  if (change.max_device_age_secs) s.max_device_age_secs = *change.max_device_age_secs;
  return s;
}

}  // namespace quorvel::mesh::rules
