/*
 * Turns received bytes into a rules document or a directory of people, and refuses whatever breaks
 * the rules for either. decode_rules_document splits the bytes into a core and a list of parts,
 * read_rules_document applies the known parts on top of the core, and validate_rules_document then
 * checks the finished whole. The checks stop at the first failure, so their order decides which
 * message is reported. The directory is read separately and tied to the document by
 * directory_fits_rules, which compares the people's numbers.
 */
#include "mesh/rules/document_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "mesh/rules/fronts.hpp"
#include "mesh/rules/run_as.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::mesh::rules {

namespace {

constexpr std::string_view too_large = "the network's rules is too large";
constexpr std::string_view unreadable = "the network's rules cannot be read; this program may need an update";
constexpr std::string_view trailing = "the network's rules have something after them that does not belong there";
constexpr std::string_view twice = "a number was given out twice";

// Takes its vector by value because it sorts it: the caller's order stays as it was. Sorting puts
// equal values side by side, so 7, 3, 7 becomes 3, 7, 7 and the adjacent pair is found. An empty
// list has no repeats.
template <class T>
bool has_repeats(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

// Decodes into a separate value and assigns it only on success, so a part that cannot be read
// leaves out unchanged.
template <class T>
Result<void> read_part(const Part& part, T& out) {
  auto value = proto::decode_body<T>(part.bytes);
  if (!value) return fail(std::string(unreadable));
  out = std::move(*value);
  return {};
}

const Member* member_named(const Document& d, std::string_view name) {
  for (const Member& m : d.devices)
    if (m.name == name) return &m;
  return nullptr;
}

// False both for an id that no device has and for a device that is not a machine, so callers need
// one test for either case.
bool is_machine(const Document& d, const Bytes32& id) {
  const Member* m = find_member(d, id);
  return m && m->place == Place::Machine;
}

bool is_person(const Document& d, std::uint32_t number) {
  return std::any_of(d.people.begin(), d.people.end(), [&](const Person& p) { return p.number == number; });
}

// Runs before the other checks, which copy, sort and scan these lists, some of them in nested
// loops. The limits are inclusive: 5000 devices pass and 5001 do not.
Result<void> check_counts(const Document& d) {
  if (d.devices.size() > max_devices || d.people.size() > max_devices || d.removed.size() > max_removed ||
      d.spent_passes.size() > max_removed)
    return fail(fmt::format("a network with signed rules has at most {} devices and as many people", max_devices));
  // Each list is measured on its own, so 2000 access rules beside 2000 port rules are still within
  // bounds.
  if (d.access.size() > max_rules_of_a_kind || d.ports.size() > max_rules_of_a_kind ||
      d.machines.size() > max_rules_of_a_kind || d.invites.size() > max_rules_of_a_kind)
    return fail(fmt::format("a network has at most {} rules of a kind, and as many open invitations",
                            max_rules_of_a_kind));
  if (d.subnets.rules.size() > max_rules_of_a_kind || d.subnets.approved.size() > max_subnet_approvals)
    return fail(fmt::format("a network has at most {} rules for subnets, and {} of them", max_rules_of_a_kind,
                            max_subnet_approvals));
  if (d.exits.rules.size() > max_rules_of_a_kind || d.exits.approved.size() > max_exit_approvals)
    return fail(fmt::format("a network has at most {} rules for exits, and {} exits", max_rules_of_a_kind,
                            max_exit_approvals));
  return {};
}

Result<void> check_https(const Document& d) {
  if (d.https.authorities.size() > max_authorities) return fail("there are more authorities than admins' devices");
  std::vector<Bytes32> by;
  for (const Authority& a : d.https.authorities) {
    if (a.cert.empty() || a.cert.size() > max_authority_cert_bytes)
      return fail("an authority's certificate is too large");
    by.push_back(a.by);
  }
  if (has_repeats(by)) return fail("an admin's device has two authorities");
  QV_TRY(check_serve_targets(d.fronts));
  if (d.https.on && !d.https.known) return fail("HTTPS is on, but its part would not be written");
  return {};
}

// Keys, names and addresses are unique among devices, and people's numbers among people. The ids
// of rules and approvals share one pool across seven lists, so a new list that takes its ids from
// the same counter has to be added to numbers as well.
Result<void> check_numbers(const Document& d) {
  {
    std::vector<Bytes32> ids;
    std::vector<std::string> names;
    std::vector<std::uint16_t> hosts;
    for (const Member& m : d.devices) {
      ids.push_back(m.id);
      names.push_back(m.name);
      // Devices without an address are left out, so several of them can exist side by side without
      // counting as a repeat.
      if (m.host) hosts.push_back(*m.host);
    }
    if (has_repeats(ids) || has_repeats(names) || has_repeats(hosts))
      return fail("two devices have the same key, name or address");
  }
  std::vector<std::uint32_t> people;
  for (const Person& p : d.people) people.push_back(p.number);
  if (has_repeats(people)) return fail(std::string(twice));

  // An access rule 12 and an exit approval 12 clash here although they stand in different lists.
  std::vector<std::uint64_t> numbers;
  for (const auto& r : d.access) numbers.push_back(r.id);
  for (const auto& r : d.ports) numbers.push_back(r.id);
  for (const auto& r : d.machines) numbers.push_back(r.id);
  for (const auto& r : d.subnets.rules) numbers.push_back(r.id);
  for (const auto& a : d.subnets.approved) numbers.push_back(a.id);
  for (const auto& r : d.exits.rules) numbers.push_back(r.id);
  for (const auto& a : d.exits.approved) numbers.push_back(a.id);
  if (has_repeats(numbers)) return fail(std::string(twice));

  {
    // A subnet approval is identified by machine, address and prefix length together: one machine
    // may have several subnets and two machines the same one. For exits the machine alone counts,
    // so it can be approved once.
    std::vector<std::tuple<Bytes32, proto::IpAddr, std::uint8_t>> subnet_approvals;
    for (const auto& a : d.subnets.approved)
      subnet_approvals.emplace_back(a.machine, a.subnet.address, a.subnet.length);
    std::vector<Bytes32> exit_machines, invite_keys, invite_gates, removed;
    for (const auto& a : d.exits.approved) exit_machines.push_back(a.machine);
    for (const auto& i : d.invites) invite_keys.push_back(i.key), invite_gates.push_back(i.gate);
    for (const auto& r : d.removed) removed.push_back(r.id);
    if (has_repeats(subnet_approvals) || has_repeats(exit_machines) || has_repeats(invite_keys) ||
        has_repeats(invite_gates) || has_repeats(removed))
      return fail(std::string(twice));
  }

  // next is the number that take_number hands out next, so the numbers in use have to lie below
  // it. With next at 8, 7 passes and 8 is refused, since 8 would otherwise be given out a second
  // time. This also stops a document whose counter is used up, because take_number then returns
  // next itself.
  for (std::uint32_t n : people)
    if (n >= d.next) return fail("a number was given out too early");
  for (std::uint64_t n : numbers)
    if (n >= d.next) return fail("a number was given out too early");
  return {};
}

Result<void> check_members(const Document& d) {
  for (const Member& m : d.devices) {
    // A device's name has to parse as a selector that picks a device and come back unchanged.
    // Otherwise a rule that uses the name could mean something else. The parsed selector is held
    // in a variable because device may point into it.
    auto name = check_selector(m.name);
    const std::string* device = name ? selected_device_name(*name) : nullptr;
    if (!device || *device != m.name) return fail(fmt::format("{} is not a name for a device", m.name));
    if (m.owner && !is_person(d, *m.owner)) return fail(fmt::format("{} belongs to nobody who is here", m.name));
    if (m.place == Place::Machine && (m.owner || m.role != Role::Member))
      return fail(fmt::format("{} is a machine, and machines belong to nobody", m.name));
    // An address is optional, but a given one lies from 1 to 4093: 0 and 4094 are both refused.
    if (m.host && (*m.host < 1 || *m.host > highest_host))
      return fail(fmt::format("{} has no possible address", m.name));
    if (m.tags.size() > max_device_tags) return fail(fmt::format("a device can have at most {} tags", max_device_tags));
    for (const std::string& tag : m.tags)
      if (!is_tag(tag)) return fail(invalid_tag_text(tag));
  }
  return {};
}

// Rules need their selectors to fit this document, and approvals, served fronts and readable
// run-as entries need their machine to be present. An edit that removes a machine therefore has to
// remove these uses of it too, or the result is refused.
Result<void> check_rules(const Document& d) {
  for (const auto& r : d.access) {
    QV_TRY(check_access_rule(r.spec));
    QV_TRY(check_stored_selector(d, r.spec.from));
    QV_TRY(check_stored_selector(d, r.spec.to));
  }
  for (const auto& r : d.ports) {
    QV_TRY(rules::check_port_rule(r.spec));
    QV_TRY(check_stored_selector(d, r.spec.from));
    QV_TRY(check_stored_selector(d, r.spec.to));
  }
  for (const auto& r : d.machines) {
    QV_TRY(check_machine_rule(r.spec));
    for (const Selector* side : {&r.spec.from, &r.spec.to}) {
      QV_TRY(check_stored_selector(d, *side));
      // The test of place applies only to a side that names a device, and only when a device with
      // that name exists. Other selectors skip it.
      if (const std::string* name = selected_device_name(*side)) {
        const Member* m = member_named(d, *name);
        if (m && m->place != Place::Machine)
          return fail(fmt::format("{} is not a machine, and rules between machines name machines", *name));
      }
    }
  }
  for (const auto& r : d.subnets.rules) {
    QV_TRY(check_subnet_rule(r.spec));
    QV_TRY(check_stored_selector(d, r.spec.from));
  }
  for (const auto& a : d.subnets.approved)
    if (!is_machine(d, a.machine)) return fail("a subnet is behind a machine that is not here");
  // A run-as part that does not read is carried on unchecked: it may be a
  // newer program's.
  if (auto run_as = decode_run_as_part(d.run_as))
    for (const Bytes32& id : run_as_machines(*run_as))
      if (!is_machine(d, id))
        return fail("an account for commands is used on a machine that is not here, or is not one");
  for (const auto& r : d.exits.rules) {
    QV_TRY(check_stored_selector(d, r.spec.from));
    QV_TRY(check_stored_selector(d, r.spec.via));
  }
  for (const auto& a : d.exits.approved)
    if (!is_machine(d, a.machine)) return fail("an exit is a machine that is not here");
  for (const auto& f : d.fronts)
    if (!is_machine(d, f.machine)) return fail("something is served over HTTPS by a machine that is not here");
  return {};
}

Result<void> check_invites(const Document& d) {
  for (const Invite& i : d.invites) {
    // Stays null when the invitation names no person, and the admin test below relies on that. A
    // named person has to be in the document, and the invitation must then be for a client device.
    const Person* owner = nullptr;
    if (i.owner) {
      for (const Person& p : d.people)
        if (p.number == *i.owner) owner = &p;
      if (!owner || i.kind != KeyKind::Client) return fail("an invitation is for nobody who is here");
    }
    // An admin role on an invitation counts only if it names no person or its person is an admin.
    // One for an ordinary member is not held to the limits below.
    const bool makes_admin = i.role == Role::Admin && (!owner || owner->role == Role::Admin);
    if (makes_admin &&
        (i.reusable || !i.until_ms || *i.until_ms > add_saturating(i.made_ms, admin_invite_days_ms)))
      return fail("invitations that make admins work once and end within seven days");
  }
  return {};
}

}  // namespace

bool check_ranges(const proto::Ranges& ranges) {
  const auto& o = ranges.v4.octets;
  // Each octet is widened before its shift, because 198 shifted left by 24 does not fit a signed
  // int.
  const std::uint32_t v4 =
      (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  constexpr std::uint32_t base = 0xC6120000;  // 198.18.0.0
  const bool v4_ok = v4 >= base + 0x1000 && v4 <= base + 30 * 0x1000 && (v4 & 0xFFF) == 0;
  const auto& s = ranges.v6.octets;
  const bool v6_ok = s[0] == 0xFD && std::all_of(s.begin() + 6, s.end(), [](std::uint8_t b) { return b == 0; });
  return v4_ok && v6_ok;
}

// Checks size and shape only. Parts of an unknown kind stay in the list, so a caller can still see
// that they were there.
Result<DecodedDocument> decode_rules_document(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_document_bytes) return fail(std::string(too_large));
  DecodedDocument out;
  proto::Reader r(bytes);
  if (!decode_document_core(r, out.document, out.plain_dns)) return fail(std::string(unreadable));
  // A document may end right after its core; it then has no parts.
  if (r.at_end()) return out;
  if (!proto::decode_value(r, out.parts)) return fail(std::string(unreadable));
  std::vector<std::uint32_t> kinds;
  for (const Part& p : out.parts) kinds.push_back(p.kind);
  if (!r.at_end() || has_repeats(kinds)) return fail(std::string(trailing));
  return out;
}

Result<Document> read_rules_document(std::span<const std::uint8_t> bytes) {
  auto decoded = QV_TRY(decode_rules_document(bytes));
  Document& d = decoded.document;
  // Goes by kind and not by the order in the bytes, so the order in which parts arrive does not
  // change the result. A missing kind leaves what the core decoding put there, and kinds above the
  // highest known one are not applied.
  for (std::uint32_t kind = 1; kind <= highest_known_part; ++kind) {
    auto it = std::find_if(decoded.parts.begin(), decoded.parts.end(), [&](const Part& p) { return p.kind == kind; });
    if (it == decoded.parts.end()) continue;
    if (it->bytes.size() > max_document_bytes) return fail(std::string(too_large));
    switch (kind) {
      case 1: QV_TRY(read_part(*it, d.subnets)); break;
      case 2: {
        // The part carries only the additional settings, so it is joined with a copy of the core's
        // DNS settings and the two are converted together.
        proto::dns::WireForm wire = decoded.plain_dns;
        QV_TRY(read_part(*it, wire.more));
        d.dns = proto::dns::from_wire_form(std::move(wire));
        break;
      }
      case 3: QV_TRY(read_part(*it, d.exits)); break;
      case 4: QV_TRY(read_part(*it, d.https)); break;
      // Kept as raw bytes, so that content this program cannot decode still stays in the document.
      // check_rules decodes it just for its own check.
      case 5: d.run_as = it->bytes; break;
      case 6: QV_TRY(read_part(*it, d.fronts)); break;
      case 7: {
        // d.pq is optional and is set only once the part has been read. Its presence is what
        // switches on the post-quantum checks in validate_rules_document.
        PostQuantum pq;
        QV_TRY(read_part(*it, pq));
        d.pq = std::move(pq);
        break;
      }
      case 8: QV_TRY(read_part(*it, d.settings.reports)); break;
      case 9: QV_TRY(read_part(*it, d.machines)); break;
      case 10: QV_TRY(read_part(*it, d.spent_passes)); break;
    }
  }
  // Has to wait until the parts are applied, because the checks compare them with the core, such
  // as approved machines with the devices.
  QV_TRY(validate_rules_document(d));
  // d refers to a member of decoded, so without the move the whole document would be copied.
  return std::move(d);
}

Result<void> validate_rules_document(const Document& d) {
  QV_TRY(check_counts(d));
  QV_TRY(check_https(d));
  if (d.name.empty() || d.name.size() > 256) return fail("the network needs a name");
  QV_TRY(check_numbers(d));
  QV_TRY(check_members(d));
  QV_TRY(check_rules(d));
  QV_TRY(check_invites(d));
  if (!check_ranges(d.ranges)) return fail("the network has no possible addresses");
  {
    // Valid settings are not enough: they must already equal the form that validation returns, so
    // another spelling of the same settings is refused.
    auto canonical = QV_TRY(proto::dns::validate_dns_settings(d.dns));
    if (!(canonical == d.dns)) return fail("the DNS settings are not in their proper form");
  }
  if (d.pq) {
    const auto& keys = d.pq->keys;
    // Keys must be in strictly rising order of device id. That one comparison catches wrong order
    // and duplicates alike: for A, B, B it fails at the third entry.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if ((i > 0 && !(keys[i - 1].first < keys[i].first)) || !find_member(d, keys[i].first))
        return fail("a post-quantum key belongs to no device here, or is there twice");
    // The result is dereferenced without a test, so pq_signers has to yield a value whenever d.pq
    // is set.
    if (pq_signers(d)->devices.empty())
      return fail(
          "at least one admin's device with post-quantum signatures has to stay: nobody could change the rules any "
          "more");
  }
  const std::vector<Bytes32> admins = admin_devices(d);
  if (admins.empty()) return fail("at least one admin's device has to stay: nobody could change the rules any more");
  if (admins.size() > max_admin_devices)
    return fail(fmt::format("a network can have at most {} admins' devices", max_admin_devices));
  return {};
}

Result<Directory> read_directory(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_directory_bytes) return fail("the list of people is too large");
  auto directory = proto::decode_body<Directory>(bytes);
  if (!directory) return fail("the list of people cannot be read; this program may need an update");
  for (const Entry& e : directory->people) {
    // The stored address must equal what check_email returns, because find_person compares it
    // directly with a normalised address. Repeated addresses are found in directory_fits_rules.
    auto email = QV_TRY(check_email(e.email));
    if (email != e.email || e.name.size() > max_person_name_bytes)
      return fail("the list of people is not in its proper form");
  }
  return std::move(*directory);
}

// The directory and the document must hold exactly the same numbers, in whatever order. Entries 3,
// 1 fit people 1, 3, but not people 1, 3, 4. Addresses must be unique too.
Result<void> directory_fits_rules(const Directory& directory, const Document& document) {
  std::vector<std::uint32_t> entries, people;
  std::vector<std::string> emails;
  for (const Entry& e : directory.people) entries.push_back(e.number), emails.push_back(e.email);
  for (const Person& p : document.people) people.push_back(p.number);
  const bool repeats = has_repeats(entries) || has_repeats(emails);
  std::sort(entries.begin(), entries.end());
  std::sort(people.begin(), people.end());
  // Repeats among the document's people are merged here; refusing them is the job of
  // check_numbers.
  people.erase(std::unique(people.begin(), people.end()), people.end());
  if (repeats || entries != people) return fail("the list of people does not fit the rules");
  return {};
}

// Compares kinds, not contents. If the held document has kinds 1 and 5 and the fresh one only 1,
// the answer is true; additional kinds in the fresh one do not matter. Unknown kinds count as
// well, since neither document has its parts applied.
Result<bool> lacks_parts_of(std::span<const std::uint8_t> held, std::span<const std::uint8_t> fresh) {
  auto fresh_doc = QV_TRY(decode_rules_document(fresh));
  auto held_doc = QV_TRY(decode_rules_document(held));
  for (const Part& p : held_doc.parts)
    if (std::none_of(fresh_doc.parts.begin(), fresh_doc.parts.end(), [&](const Part& q) { return q.kind == p.kind; }))
      return true;
  return false;
}

}  // namespace quorvel::mesh::rules
