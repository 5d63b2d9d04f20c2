/*
 * Decides which devices that are not settled by the rules document alone get in, on the strength
 * of claims they bring. check_claim judges one claim by its ticket, pass or vouch and yields a
 * member record; walk_claims applies it to a list in order, where earlier admissions can speak for
 * later ones and use up keys, names and hosts. Claims already held are walked leniently, which
 * skips the tests against the clock but repeats the others, while newly received ones face all
 * tests. The order of the claims therefore affects the result and is preserved.
 */
#include "mesh/rules/claims.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh::rules {

namespace {

const Member* find_in(std::span<const Member> members, const Bytes32& id) {
  for (const Member& m : members)
    if (m.id == id) return &m;
  return nullptr;
}

// Gives 0 for a device that was never removed, which is below any invitation or version numbered
// from 1 up.
std::uint64_t removal_version(const Document& d, const Bytes32& id) {
  for (const Removed& r : d.removed)
    if (r.id == id) return r.number;
  return 0;
}

const Person* person(const Document& d, std::optional<std::uint32_t> number) {
  if (!number) return nullptr;
  for (const Person& p : d.people)
    if (p.number == *number) return &p;
  return nullptr;
}

const Invite* invite_for(const Document& d, const Bytes32& key) {
  for (const Invite& i : d.invites)
    if (i.key == key) return &i;
  return nullptr;
}

bool selects_name(const Selector& s, std::string_view name) {
  const std::string* n = selected_device_name(s);
  return n && *n == name;
}

// What the proof brings to the member record.
struct Brought {
  Role role = Role::Member;
  std::optional<std::uint32_t> owner;
  std::uint64_t renewed_ms = 0;
};

Result<Brought> check_ticket(const Document& d, const proto::claim_proof::Ticket& ticket, const proto::Claim& claim,
                             const ByteString& message, const Member* existing, std::uint64_t now, bool lenient) {
  const Invite* invite = invite_for(d, ticket.key);
  if (!invite) return fail("its ticket is not among the open invitations");
  if (!signature_verifies(ticket.key, message, ticket.sig)) return fail("it does not have the secret of its ticket");
  // The ticket has to be newer than the removal: for a device removed in version 12, a ticket
  // since 12 is refused and one since 13 passes.
  if (invite->since <= removal_version(d, claim.device)) return fail("it was removed after its ticket was made");
  // A client ticket fits any place except Machine, and other tickets fit only Machine.
  if ((invite->kind == KeyKind::Client) != (claim.place != Place::Machine))
    return fail("its ticket is for another kind of device");
  if (!lenient && invite->until_ms && add_saturating(*invite->until_ms, ticket_grace_ms) <= now)
    return fail("its ticket ended");
  // A reusable ticket can add devices but cannot renew one that is in the document.
  if (invite->reusable) {
    if (existing) return fail("it is already here");
    if (invite->kind == KeyKind::Client && d.settings.approve_devices)
      return fail("devices with a reusable ticket wait for an admin");
  }
  // The claim's own time is capped by the clock and the ticket's end, so a device cannot extend
  // its access by dating its claim ahead. With made 100, claim 500, now 400 and until 300 the
  // result is 300; a claim time of 50 would be raised to 100.
  std::uint64_t renewed = std::min(claim.time_ms, now);
  if (invite->until_ms) renewed = std::min(renewed, *invite->until_ms);
  return Brought{invite->role, invite->owner, std::max(invite->made_ms, renewed)};
}

}  // namespace

// Stops a newcomer from choosing a name that a rule already mentions and so gaining what that rule
// grants. A new kind of rule that selects devices by name has to be added here.
bool name_in_rules(const Document& d, std::string_view name) {
  for (const auto& r : d.access)
    if (selects_name(r.spec.from, name) || selects_name(r.spec.to, name)) return true;
  for (const auto& r : d.ports)
    if (selects_name(r.spec.from, name) || selects_name(r.spec.to, name)) return true;
  for (const auto& r : d.machines)
    if (selects_name(r.spec.from, name) || selects_name(r.spec.to, name)) return true;
  for (const auto& r : d.subnets.rules)
    if (selects_name(r.spec.from, name)) return true;
  for (const auto& r : d.exits.rules)
    if (selects_name(r.spec.from, name) || selects_name(r.spec.via, name)) return true;
  return false;
}

// The tests shared by passes and vouches, where the device `by` answers for the claimant. It may
// be in the document or among those admitted earlier in the same walk. It must be an app device
// with an owner, and its own access must not have ended.
Result<Voucher> check_voucher(const proto::Claim& claim, const Document& d, std::span<const Member> admitted,
                              std::uint64_t newest, std::uint64_t removal, std::uint64_t now, bool lenient,
                              const Bytes32& by, std::uint64_t number) {
  if (by == claim.device) return fail("a device cannot say yes to itself");
  const Member* voucher = find_member(d, by);
  if (!voucher) voucher = find_in(admitted, by);
  if (!voucher || voucher->place != Place::App || !voucher->owner)
    return fail("the device that said yes to it belongs to nobody here");
  const std::uint64_t age = d.settings.max_device_age_secs;
  if (!lenient && age != 0 && add_saturating(voucher->renewed_ms, mul_saturating(age, 1000)) <= now)
    return fail("the access of the device that said yes to it ended");
  const Member* existing = find_member(d, claim.device);
  if (d.settings.approve_devices && !existing) return fail("new devices wait for an admin");
  if (number > newest) return fail("it names a version of the rules that has not happened yet");
  // The version named may be the one of the removal itself: with removal 7 and newest 9, the
  // numbers 7, 8 and 9 pass.
  if (number < removal) return fail("it was removed since then");
  if (claim.place == Place::Machine) return fail("people can only add devices of their own, not machines");
  // A device already in the document can be renewed this way only within the same owner, and not
  // if it is an admin device of an admin person.
  if (existing) {
    const Person* own = person(d, existing->owner);
    if (!existing->owner || existing->owner != voucher->owner ||
        (existing->role == Role::Admin && own && own->role == Role::Admin))
      return fail("only an admin can give this device its access again");
  }
  // The voucher's renewal time is handed on, not the current time, so a chain of devices vouching
  // for each other cannot prolong access.
  return Voucher{voucher->owner, voucher->renewed_ms};
}

Result<Member> check_claim(const Document& d, std::uint64_t newest, std::span<const Member> admitted,
                           const proto::Claim& claim, std::uint64_t now, bool lenient) {
  const ByteString message = claim_message(d.id, claim.device, claim.place, claim.proof);
  const Member* existing = find_member(d, claim.device);
  if (existing && ((existing->place == Place::Machine) != (claim.place == Place::Machine)))
    return fail("this device is already here as something else");
  const std::uint64_t removal = removal_version(d, claim.device);

  Brought brought;
  if (const auto* ticket = std::get_if<proto::claim_proof::Ticket>(&claim.proof)) {
    brought = QV_TRY(check_ticket(d, *ticket, claim, message, existing, now, lenient));
  } else if (const auto* with_pass = std::get_if<proto::claim_proof::Pass>(&claim.proof)) {
    const proto::Pass& pass = with_pass->pass;
    const Voucher v = QV_TRY(check_voucher(claim, d, admitted, newest, removal, now, lenient, pass.by, pass.number));
    // Two signatures are needed: the voucher's over the pass, and one over the claim message by
    // the pass key, which shows that the claimant holds its secret.
    if (!signature_verifies(pass.by, pass_message(pass, d.id), pass.sig) ||
        !signature_verifies(pass.key, message, with_pass->sig))
      return fail("it does not have the secret of its ticket");
    if (std::any_of(d.spent_passes.begin(), d.spent_passes.end(),
                    [&](const SpentPass& s) { return s.key == pass.key; }))
      return fail("its ticket was already used or revoked");
    if (!lenient) {
      // The end is written by whoever made the pass, so it is bounded from the clock; the sum
      // saturates, since a wrapped limit would refuse good passes.
      if (pass.until_ms > add_saturating(now, pass_longest_ms))
        return fail("its ticket lasts longer than people can make them");
      if (add_saturating(pass.until_ms, pass_grace_ms) <= now) return fail("its ticket ended");
    }
    brought = Brought{Role::Member, v.owner, v.renewed_ms};
  } else {
    const auto& vouch = std::get<proto::claim_proof::Vouch>(claim.proof);
    const Voucher v = QV_TRY(check_voucher(claim, d, admitted, newest, removal, now, lenient, vouch.by, vouch.number));
    if (!signature_verifies(vouch.by, message, vouch.sig)) return fail("the yes to it has a wrong signature");
    // Accepts a yes from slightly ahead of the clock up to the end of its lifetime.
    if (!lenient && (add_saturating(vouch.time_ms, yes_lifetime_ms) <= now ||
                     vouch.time_ms > add_saturating(now, yes_ahead_ms)))
      return fail("the yes to it is too old");
    brought = Brought{Role::Member, v.owner, v.renewed_ms};
  }

  if (existing) {
    Member m = *existing;
    // A change of owner takes the role along with it. With the same owner the role can only rise
    // to admin, so a member ticket does not demote an admin device.
    if (!m.owner || brought.owner != m.owner) {
      m.owner = brought.owner;
      m.role = brought.role;
    } else if (brought.role == Role::Admin) {
      m.role = Role::Admin;
    }
    m.renewed_ms = std::max(m.renewed_ms, brought.renewed_ms);
    // A claim that changes nothing fails, which keeps claims without effect out of the kept list.
    if (m.renewed_ms == existing->renewed_ms && m.owner == existing->owner && m.role == existing->role)
      return fail("it is here already");
    return m;
  }

  Member m;
  m.id = claim.device;
  m.place = claim.place;
  auto selector = check_selector(claim.name);
  const std::string* plain = selector ? selected_device_name(*selector) : nullptr;
  const bool name_taken =
      std::any_of(d.devices.begin(), d.devices.end(), [&](const Member& x) { return x.name == claim.name; });
  // An unsuitable name does not refuse the device; it is left empty. The name must read as a
  // selector for exactly that one device, so text with another meaning in a rule is not taken.
  if (plain && *plain == claim.name && !name_in_rules(d, claim.name) && !name_taken) m.name = claim.name;
  // The same goes for the host number: outside 1 to highest_host, or in use in the document, it is
  // left unset.
  if (claim.host && *claim.host >= 1 && *claim.host <= highest_host &&
      std::none_of(d.devices.begin(), d.devices.end(), [&](const Member& x) { return x.host == claim.host; }))
    m.host = claim.host;
  // A newly added machine is a plain member whatever role its ticket carries.
  m.role = claim.place == Place::Machine ? Role::Member : brought.role;
  m.owner = brought.owner;
  m.renewed_ms = brought.renewed_ms;
  return m;
}

std::vector<Admission> walk_claims(const Document& d, std::uint64_t newest, std::span<const proto::Claim* const> claims,
                                   std::uint64_t now, const std::function<bool(std::size_t)>& lenient) {
  std::vector<Admission> out;
  std::vector<Member> admitted;
  std::set<Bytes32> devices, used_keys;
  std::set<std::string> names;
  std::set<std::uint16_t> hosts;
  for (std::size_t i = 0; i < claims.size() && admitted.size() < max_admitted; ++i) {
    const proto::Claim& claim = *claims[i];
    // Devices are recorded only after success, so a failed claim does not block a later one of the
    // same device.
    if (devices.count(claim.device)) continue;
    auto member = check_claim(d, newest, admitted, claim, now, lenient(i));
    if (!member) continue;
    std::optional<Bytes32> single_use;
    if (const auto* pass = std::get_if<proto::claim_proof::Pass>(&claim.proof)) {
      single_use = pass->pass.key;
    } else if (const auto* ticket = std::get_if<proto::claim_proof::Ticket>(&claim.proof)) {
      const Invite* invite = invite_for(d, ticket->key);
      if (invite && !invite->reusable) single_use = ticket->key;
    }
    // This comes after check_claim so that a failing claim does not use up a single-use key. The
    // first valid claim gets the key, and later ones with it are passed over.
    if (single_use && !used_keys.insert(*single_use).second) continue;
    // Names and hosts in the document were compared in check_claim; here newcomers are compared
    // with each other. The earlier one keeps the name or host and the later one is admitted
    // without it.
    if (!find_member(d, claim.device)) {
      if (!member->name.empty() && names.count(member->name)) member->name.clear();
      if (member->host && hosts.count(*member->host)) member->host.reset();
    }
    devices.insert(claim.device);
    if (!member->name.empty()) names.insert(member->name);
    if (member->host) hosts.insert(*member->host);
    // The copy has to come before the move in the next line. The Admission keeps a pointer to the
    // claim, so the caller's claims must outlive the result.
    admitted.push_back(*member);
    out.push_back(Admission{&claim, std::move(*member)});
  }
  return out;
}

namespace {

std::vector<const proto::Claim*> pointers(std::span<const proto::Claim> claims) {
  std::vector<const proto::Claim*> out;
  out.reserve(claims.size());
  for (const auto& c : claims) out.push_back(&c);
  return out;
}

}  // namespace

// Lenient throughout, so a device stays in after its ticket's end, but drops out when its
// invitation leaves the document.
std::vector<Member> admitted_devices(const CheckedRules& rules, std::uint64_t now) {
  const auto claims = pointers(rules.claims);
  std::vector<Member> out;
  for (auto& a : walk_claims(rules.document, rules.newest_number(), claims, now, [](std::size_t) { return true; }))
    out.push_back(std::move(a.member));
  return out;
}

std::vector<proto::Claim> kept_claims(const Document& document, std::uint64_t newest,
                                      std::span<const proto::Claim> claims, std::uint64_t now) {
  const auto list = pointers(claims);
  std::vector<proto::Claim> out;
  for (const auto& a : walk_claims(document, newest, list, now, [](std::size_t) { return true; }))
    out.push_back(*a.claim);
  return out;
}

void take_new_claims(CheckedRules& rules, std::span<const proto::Claim> received, std::uint64_t now) {
  std::vector<Member> admitted = admitted_devices(rules, now);
  const std::uint64_t newest = rules.newest_number();
  std::vector<const proto::Claim*> fresh;
  std::set<Bytes32> fresh_devices;
  for (const proto::Claim& claim : received) {
    if (std::find(rules.claims.begin(), rules.claims.end(), claim) != rules.claims.end()) continue;
    // Strict test against everything admitted so far, including fresh claims before this one, so a
    // voucher and the device it vouches for can arrive together in that order.
    auto member = check_claim(rules.document, newest, admitted, claim, now, false);
    if (!member) continue;
    fresh.push_back(&claim);
    fresh_devices.insert(claim.device);
    admitted.push_back(std::move(*member));
  }
  std::vector<const proto::Claim*> list;
  // A fresh claim replaces the held one of the same device; otherwise the walk would take the held
  // one and skip the new.
  for (const proto::Claim& c : rules.claims)
    if (!fresh_devices.count(c.device)) list.push_back(&c);
  // Marks where leniency ends: with 3 held claims and 2 fresh ones, indices 0 to 2 are lenient and
  // 3 and 4 are strict. Held claims also come first for keys, names and hosts.
  const std::size_t held = list.size();
  list.insert(list.end(), fresh.begin(), fresh.end());
  std::vector<proto::Claim> kept;
  for (const auto& a : walk_claims(rules.document, newest, list, now, [&](std::size_t i) { return i < held; }))
    kept.push_back(*a.claim);
  // Assigned only now because list points into rules.claims until the walk's results are copied.
  rules.claims = std::move(kept);
}

}  // namespace quorvel::mesh::rules
