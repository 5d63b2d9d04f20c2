/*
 * Turns the difference between two states of the signed rules into sentences for the audit. Small
 * helpers supply names, tag differences, lifetimes and lookups by key, and describe_rules_change
 * walks both documents and appends to one list, so the order of its steps is the order of the
 * sentences. Things that exist in the newer state are mostly named from it, and things that went
 * away are named from the older one, where their names can still be found. Claims held in the
 * older state explain some differences, which are then left out. No state is kept between calls.
 */
#include "control/signed/describe_change.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "control/server/control_server.hpp"
#include "control/server/keys_people.hpp"
#include "control/server/settings.hpp"
#include "control/signed/trust_checks.hpp"
#include "control/store/wish_descriptions.hpp"
#include "control/wire/dns_changes.hpp"
#include "crypto/encoding.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::signed_rules {

namespace {

using mesh::rules::Document;
using mesh::rules::Member;

std::string role_word(proto::Role role) { return role == proto::Role::Admin ? "admin" : "member"; }

// Falls back to the number when there is no directory or it does not list the person, so a
// sentence can still be written, such as "person 7".
std::string person_label(const store::Known& known, std::uint32_t number) {
  if (known.directory)
    for (const mesh::rules::Entry& e : known.directory->people)
      if (e.number == number) return e.email;
  return fmt::format("person {}", number);
}

std::string owner_suffix(const store::Known& known, const Member& m) {
  return m.owner ? " of " + person_label(known, *m.owner) : std::string();
}

const mesh::rules::Person* find_person(const Document& d, std::uint32_t number) {
  for (const mesh::rules::Person& p : d.people)
    if (p.number == number) return &p;
  return nullptr;
}

std::string member_name(const Document& d, const proto::Bytes32& id) {
  const Member* m = mesh::rules::find_member(d, id);
  return m ? m->name : std::string();
}

// Lists added tags first, then removed ones: from {a, b} to {b, c} gives "+c -a". Mere reordering
// gives an empty string, which the caller takes as no change.
std::string tag_change(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> words;
  for (const std::string& t : after)
    if (std::find(before.begin(), before.end(), t) == before.end()) words.push_back("+" + t);
  for (const std::string& t : before)
    if (std::find(after.begin(), after.end(), t) == after.end()) words.push_back("-" + t);
  return fmt::format("{}", fmt::join(words, " "));
}

std::string expiry_text(const mesh::rules::Invite& invite) {
  if (!invite.until_ms) return "no expiry";
  // The lifetime counts from when the invitation was made, not from now: made at 1000 and ending
  // at 61000 gives 60 seconds. An end at or before the making gives 0, as the unsigned subtraction
  // would otherwise wrap to a huge number.
  const std::uint64_t ms = *invite.until_ms > invite.made_ms ? *invite.until_ms - invite.made_ms : 0;
  return "expires in " + server::duration_text(ms / 1000);
}

// Both sets hold raw key bytes as strings, the form key_of builds for lookups; the two must stay
// alike or nothing would be found.
struct ClaimFacts {
  std::unordered_set<std::string> devices;
  std::unordered_set<std::string> ticket_keys;
};

ClaimFacts claim_facts(const store::Known& known) {
  ClaimFacts f;
  for (const proto::Claim& c : known.claims) {
    f.devices.insert(std::string(c.device.begin(), c.device.end()));
    // Each claim adds its device, but only one proved by a ticket adds a ticket key.
    if (const auto* t = std::get_if<proto::claim_proof::Ticket>(&c.proof))
      f.ticket_keys.insert(std::string(t->key.begin(), t->key.end()));
  }
  return f;
}

std::string key_of(const proto::Bytes32& b) { return std::string(b.begin(), b.end()); }

// The document's devices by key; the first of a key wins, as a search in
// order would find it.
server::KeyMap<const Member*> by_key(const Document& d) {
  server::KeyMap<const Member*> out;
  out.reserve(d.devices.size());
  // emplace leaves an existing entry alone, which is what makes the first one win. The map points
  // into the document, so the document must outlive it and keep its device list unchanged.
  for (const Member& m : d.devices) out.emplace(m.id, &m);
  return out;
}

}  // namespace

// Names an invitation by kind, gate and owner, as seen in the state passed in. An invitation for
// an admin client is called that only while its owner, if it has one, is also an admin in that
// document; an owner who is missing or now a member makes it a plain "client".
std::string describe_invite(const store::Known& known, const mesh::rules::Invite& invite) {
  std::string kind = "machine";
  if (invite.kind == mesh::rules::KeyKind::Client) {
    bool admin = invite.role == proto::Role::Admin;
    if (invite.owner) {
      const mesh::rules::Person* p = find_person(known.document, *invite.owner);
      admin = p && admin && p->role == proto::Role::Admin;
    }
    kind = admin ? "admin client" : "client";
  }
  // Twelve hex digits show the first six bytes of the gate, enough to tell invitations apart in a
  // sentence.
  const std::string gate = crypto::to_hex(invite.gate).substr(0, 12);
  const std::string owner = invite.owner ? " for " + person_label(known, *invite.owner) : std::string();
  return fmt::format("{} {} join key {}{}", invite.reusable ? "reusable" : "single-use", kind, gate, owner);
}

std::vector<std::string> describe_rules_change(const store::Known& before, const store::Known& after,
                                               std::uint64_t now_ms) {
  std::vector<std::string> out;
  const Document& old_doc = before.document;
  const Document& new_doc = after.document;
  const proto::Header& old_head = before.newest().header;
  const proto::Header& new_head = after.newest().header;

  // 1. The recovery code.
  bool recovered = false;
  // The mark is compared with the old one, so a mark carried along into later versions is not
  // reported again. The branches exclude each other: using the code also replaces it, and this
  // gives one sentence instead of two.
  if (new_doc.recovered && !(old_doc.recovered == new_doc.recovered)) {
    recovered = true;
    out.push_back(fmt::format(
        "used the recovery code: {} is the only admin's device now, and the code was replaced (fingerprint {})",
        new_doc.recovered->device, signers_fingerprint(new_head)));
  } else if (!old_head.recovery && new_head.recovery) {
    out.push_back("made a recovery code");
  } else if (old_head.recovery && new_head.recovery && *old_head.recovery != *new_head.recovery) {
    out.push_back("made a new recovery code; the old one does not work any more");
  } else if (old_head.recovery && !new_head.recovery) {
    out.push_back("ended the recovery code; there is none now");
  }

  // 2, 3. People.
  for (const mesh::rules::Person& p : new_doc.people) {
    // People are matched by number, so someone whose email changed in the directory is still the
    // same person and is not reported as removed and added.
    const mesh::rules::Person* old = find_person(old_doc, p.number);
    if (!old)
      out.push_back(fmt::format("added {} as {}", person_label(after, p.number), role_word(p.role)));
    else if (old->role != p.role)
      out.push_back(fmt::format("made {} {}", person_label(after, p.number), role_word(p.role)));
  }
  // The label comes from the older state, since the newer directory may no longer list the person.
  for (const mesh::rules::Person& p : old_doc.people)
    if (!find_person(new_doc, p.number)) out.push_back(fmt::format("removed {}", person_label(before, p.number)));

  // 4, 5. Devices; one admitted by its own claim was audited when the claim came.
  // Looked up by key: a network of thousands of devices would otherwise
  // cost a search of every device for every device.
  const ClaimFacts claimed = claim_facts(before);
  const server::KeyMap<const Member*> old_devices = by_key(old_doc);
  const server::KeyMap<const Member*> new_devices = by_key(new_doc);
  for (const Member& m : new_doc.devices) {
    const auto found = old_devices.find(m.id);
    const Member* old = found == old_devices.end() ? nullptr : found->second;
    const bool by_claim = claimed.devices.contains(key_of(m.id));
    if (!old) {
      if (!by_claim) out.push_back(fmt::format("approved device {}{}", m.name, owner_suffix(after, m)));
      continue;
    }
    if (old->name != m.name) out.push_back(fmt::format("renamed device {} to {}", old->name, m.name));
    // After a recovery, role changes are left out, because the recovery sentence already says
    // which device is the only admin's device now.
    if (old->role != m.role && !recovered) out.push_back(fmt::format("made device {} {}", m.name, role_word(m.role)));
    if (old->renewed_ms != m.renewed_ms && !by_claim)
      out.push_back(fmt::format("renewed the access of device {}{}", m.name, owner_suffix(after, m)));
    if (const std::string tags = tag_change(old->tags, m.tags); !tags.empty())
      out.push_back(fmt::format("tags of {}: {}", m.name, tags));
  }
  for (const Member& m : old_doc.devices)
    if (!new_devices.contains(m.id)) out.push_back(fmt::format("removed device {}", m.name));

  // 6. Rules, as (number, text) pairs.
  const std::vector<RuleLine> old_rules = rule_lines(old_doc, nullptr);
  const std::vector<RuleLine> new_rules = rule_lines(new_doc, nullptr);
  // Each call takes first the list whose entries are to be reported and then the one to compare
  // with, so the two calls pass the lists in opposite order.
  store::describe_added_rules(new_rules, old_rules, out);
  store::describe_removed_rules(old_rules, new_rules, out);

  // 7. Subnet approvals, the machines named by the version that holds them.
  const auto& old_approved = old_doc.subnets.approved;
  const auto& new_approved = new_doc.subnets.approved;
  store::describe_new_approvals(
      new_approved, old_approved, [&](const proto::EndpointId& id) { return member_name(new_doc, id); }, out);
  store::describe_ended_approvals(
      old_approved, new_approved, [&](const proto::EndpointId& id) { return member_name(old_doc, id); }, out);
  auto contains = [](const std::vector<mesh::rules::Approval>& list, const mesh::rules::Approval& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };

  // 8. The order of machines behind one subnet.
  std::set<std::string> seen;
  for (const auto& a : new_approved) {
    const std::string subnet = a.subnet.to_string();
    // A subnet occurs once for each machine approved for it; the whole group is handled at its
    // first occurrence and later ones are passed over.
    if (!seen.insert(subnet).second) continue;
    // The orders hold only approvals present in both versions, so adding or removing a machine is
    // no reordering. Old ids 1, 2, 3 against new 3, 1 compare as {1, 3} and {3, 1} and are
    // reported; old 1, 2 against new 1, 2, 4 compare equal.
    std::vector<std::uint64_t> old_order, new_order;
    std::vector<std::string> names;
    for (const auto& o : old_approved)
      if (o.subnet == a.subnet && contains(new_approved, o)) old_order.push_back(o.id);
    for (const auto& n : new_approved)
      if (n.subnet == a.subnet) {
        // The sentence names every machine now behind the subnet, including new ones, although
        // those do not count in the comparison.
        names.push_back(member_name(new_doc, n.machine));
        if (contains(old_approved, n)) new_order.push_back(n.id);
      }
    if (old_order != new_order)
      out.push_back(fmt::format("set the order of machines for {}: {}", subnet, fmt::join(names, ", ")));
  }

  // 9, 10. DNS and settings.
  for (std::string& s : wire::describe_dns_changes(old_doc.dns, new_doc.dns)) out.push_back(std::move(s));
  if (!(old_doc.settings == new_doc.settings))
    out.push_back("changed settings: " + server::describe_settings(new_doc.settings));

  // 11, 12. Invitations made and revoked; one that ended or was used is not revoked.
  auto has_key = [](const Document& d, const proto::Bytes32& key) {
    return std::any_of(d.invites.begin(), d.invites.end(), [&](const auto& i) { return i.key == key; });
  };
  for (const auto& i : new_doc.invites)
    if (!has_key(old_doc, i.key))
      out.push_back(fmt::format("created a {} ({})", describe_invite(after, i), expiry_text(i)));
  for (const auto& i : old_doc.invites) {
    // An end equal to now_ms already counts as ended, so dropping such an invitation is not called
    // a revocation.
    if (i.until_ms && *i.until_ms <= now_ms) continue;
    if (claimed.ticket_keys.contains(key_of(i.key))) continue;
    if (has_key(new_doc, i.key)) continue;
    // Described from the older state, where the invitation and its owner's role and label still
    // stand.
    out.push_back("revoked the " + describe_invite(before, i));
  }
  return out;
}

}  // namespace quorvel::signed_rules
