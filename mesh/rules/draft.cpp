/*
 * Opens a draft from the newest rules, admits the devices that have asked to join, and provides
 * the look-ups that edits share. Names, addresses and numbers are chosen against what the draft
 * already holds, so that the finished document passes its uniqueness checks. A person is split in
 * two, with the role in the document and the address and name in the directory, and the functions
 * here join them by number.
 */
#include "mesh/rules/draft.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "mesh/rules/claims.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

// Works on copies, so dropping the draft leaves state as it was. The number stays at the largest
// u64 instead of wrapping to 0.
Result<Draft> begin_draft(const CheckedRules& state, const Bytes32& by, std::uint64_t time_ms) {
  if (!state.directory) return fail("this device does not have the list of people yet");
  const proto::Header& newest = state.newest().header;
  Draft draft;
  draft.document = state.document;
  draft.directory = *state.directory;
  draft.number = newest.number == UINT64_MAX ? UINT64_MAX : newest.number + 1;
  draft.time_ms = time_ms;
  draft.by = by;
  draft.header_recovery = newest.recovery;
  if (state.document.pq) draft.pq_recovery = state.document.pq->recovery;

  // These pointers lead into state.claims, and the loop below reads the claims through the
  // admissions, so state has to stay alive and unchanged until it ends.
  std::vector<const proto::Claim*> claims;
  for (const auto& c : state.claims) claims.push_back(&c);
  const auto accepted =
      walk_claims(state.document, draft.number, claims, time_ms, [](std::size_t) { return true; });
  Document& d = draft.document;
  for (const Admission& a : accepted) {
    // Admission uses up a single-use invitation, which is removed; a reusable one stays for the
    // next device.
    if (const auto* ticket = std::get_if<proto::claim_proof::Ticket>(&a.claim->proof)) {
      std::erase_if(d.invites, [&](const Invite& i) { return !i.reusable && i.key == ticket->key; });
    } else if (const auto* pass = std::get_if<proto::claim_proof::Pass>(&a.claim->proof)) {
      // A pass has no invitation to remove, so its key is noted as spent, once, together with its
      // end time.
      const Bytes32& key = pass->pass.key;
      if (std::none_of(d.spent_passes.begin(), d.spent_passes.end(), [&](const SpentPass& s) { return s.key == key; }))
        d.spent_passes.push_back(SpentPass{key, pass->pass.until_ms});
    }
    // A known device is overwritten in place. Appending it would give two devices with the same
    // key, which validation refuses.
    if (Member* existing = find_member(d, a.claim->device)) {
      *existing = a.member;
      continue;
    }
    Member m = a.member;
    m.name = unique_device_name(draft, a.claim->name);
    const auto& host = a.claim->host;
    // The claimed address is kept if no device holds it; otherwise the highest free one is taken.
    // If none is free, the device joins without an address.
    if (host && std::none_of(d.devices.begin(), d.devices.end(), [&](const Member& x) { return x.host == host; }))
      m.host = host;
    else
      m.host = free_host(d.devices);
    // Added before the next admission is handled, so two devices joining together cannot get the
    // same name or address.
    d.devices.push_back(std::move(m));
  }
  return draft;
}

// The result is an index, so it holds only until devices are added or removed.
Result<std::size_t> find_device(std::span<const Member> devices, std::string_view name) {
  const std::string_view t = trim_space(name);
  const std::string lower = ascii_lower(t);
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == t || ascii_lower(devices[i].name) == lower) return i;
  return fail(fmt::format("device {} not found", name));
}

Result<std::uint32_t> find_person(std::span<const Entry> entries, std::string_view email) {
  const std::string address = normal_address(email);
  for (const Entry& e : entries)
    if (e.email == address) return e.number;
  return fail(fmt::format("person {} not found", email));
}

// Devices without an owner are not counted, because an empty owner never equals a number.
std::optional<proto::User> user_from_entry(const Entry& entry, const Document& document) {
  std::uint32_t owned = 0;
  for (const Member& m : document.devices)
    if (m.owner == entry.number && owned != std::numeric_limits<std::uint32_t>::max()) ++owned;
  const auto person = std::find_if(document.people.begin(), document.people.end(),
                                   [&](const Person& p) { return p.number == entry.number; });
  if (person == document.people.end()) return std::nullopt;
  return proto::User{entry.email, entry.name, person->role, owned, entry.created_ms};
}

std::vector<proto::User> users_from_directory(std::span<const Entry> entries, const Document& document) {
  std::vector<proto::User> users;
  for (const Entry& e : entries)
    if (auto user = user_from_entry(e, document)) users.push_back(std::move(*user));
  return users;
}

Result<proto::User> person_entry(const Draft& draft, std::uint32_t number) {
  for (const Entry& e : draft.directory.people) {
    if (e.number != number) continue;
    if (auto user = user_from_entry(e, draft.document)) return std::move(*user);
  }
  return fail("person not found");
}

proto::Device device_from_rules(const Document& document, const Member& member, std::uint64_t time_ms) {
  proto::Device d;
  d.id = member.id;
  d.name = member.name;
  d.tags = member.tags;
  d.kind = member.place == Place::Machine ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  d.role = effective_role(document, member);
  // A reference such as #7, since the document knows owners only by number. draft_device_record
  // resolves it through the directory.
  if (member.owner) d.user = fmt::format("#{}", *member.owner);
  // An age of 0 means no limit, and machines do not expire. With renewed_ms 5000 and an age of
  // 3600 seconds the end is 3605000, and the device counts as expired from that very millisecond.
  const std::uint64_t age = document.settings.max_device_age_secs;
  if (age != 0 && member.place != Place::Machine)
    d.expires_ms = add_saturating(member.renewed_ms, mul_saturating(age, 1000));
  d.status = d.expires_ms && time_ms >= *d.expires_ms ? proto::DeviceStatus::Expired : proto::DeviceStatus::Active;
  return d;
}

proto::Device draft_device_record(const Draft& draft, const Member& member) {
  proto::Device d = device_from_rules(draft.document, member, draft.time_ms);
  if (d.user) d.user = resolve_person_ref(draft.directory.people, *d.user);
  return d;
}

// A wanted name that does not parse back to itself as a device name is replaced by "device". Names
// mentioned in rules count as taken even without such a device, so a newcomer does not slip into
// rules written for another. If laptop is in use, laptop-2 is tried, then laptop-3.
std::string unique_device_name(const Draft& draft, std::string_view wanted) {
  auto selector = check_selector(wanted);
  const std::string* name = selector ? selected_device_name(*selector) : nullptr;
  const std::string base = name && *name == wanted ? std::string(wanted.substr(0, max_name_base_bytes)) : "device";
  const Document& d = draft.document;
  auto in_use = [&](const std::string& candidate) {
    return std::any_of(d.devices.begin(), d.devices.end(), [&](const Member& m) { return m.name == candidate; }) ||
           name_in_rules(d, candidate);
  };
  std::string candidate = base;
  for (std::uint64_t counter = 2; in_use(candidate); ++counter) candidate = fmt::format("{}-{}", base, counter);
  return candidate;
}

std::optional<std::uint16_t> free_host(std::span<const Member> members) {
  std::set<std::uint16_t> held;
  for (const Member& m : members)
    if (m.host) held.insert(*m.host);
  // Ends when h reaches 0, before the unsigned counter could wrap. With 4093 and 4092 held, the
  // result is 4091.
  for (std::uint16_t h = highest_host; h >= 1; --h)
    if (!held.count(h)) return h;
  return std::nullopt;
}

// At the largest u32 the same number comes back on each call. Validation refuses it, as a number
// in use must be below next.
std::uint32_t take_number(Document& document) {
  const std::uint32_t n = document.next;
  if (document.next != UINT32_MAX) ++document.next;
  return n;
}

}  // namespace quorvel::mesh::rules
