/*
 * Builds device lists from the signed rules and merges them with the list the control plane gives.
 * devices_through_rules makes the rules' own list and an index over it, walks the control plane's
 * list while taking each match out of the index, then adds entries still left there if this device
 * is active. The index holds pointers into the rules' list, so that list must not change or move
 * before the end.
 */
#include "mesh/control/devices.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "mesh/rules/claims.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/permissions.hpp"
#include "mesh/rules/questions.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::mesh {

namespace {

// Packs the first bytes of the id into a size_t, the earliest byte highest: with an eight-byte
// size_t, six zero bytes followed by 1 and 2 give 258. Ids that differ only in later bytes share a
// hash and are told apart by the map's equality test.
struct IdHash {
  std::size_t operator()(const proto::EndpointId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id[i];
    return h;
  }
};

// What `self` may do on `target`, both as the rules describe them; only an
// active person's device reaches, and only machines. A role or a person in
// a rule's `to` is matched on a machine that has one, which is why the
// rules' own union is not used here.
proto::Permissions access_on(const rules::Document& document, const proto::Device* self,
                             const proto::Device& target) {
  proto::Permissions out;
  if (!self || !rules::reaches_out(*self, target)) return out;
  // Matching rules add up and none takes a bit away: one that allows bits 1 and one that allows
  // bits 4 give 5 together.
  for (const proto::Rule& rule : document.access)
    if (rules::selector_matches_any_kind(rule.spec.from, *self) &&
        rules::selector_matches_any_kind(rule.spec.to, target))
      out.bits |= rule.spec.allow.bits;
  out.bits &= proto::Permissions::all;
  return out;
}

std::optional<std::string> shown_user(const rules::CheckedRules& rules, const std::optional<std::string>& stored) {
  if (!stored || !rules.directory) return std::nullopt;
  return rules::resolve_person_ref(rules.directory->people, *stored);
}

}  // namespace

std::vector<proto::Device> devices_from_rules(const rules::CheckedRules& rules, std::uint64_t now_ms) {
  std::vector<proto::Device> out;
  const auto admitted = rules::admitted_devices(rules, now_ms);
  out.reserve(rules.document.devices.size() + admitted.size());
  for (const rules::Member& m : rules.document.devices)
    out.push_back(rules::device_from_rules(rules.document, m, now_ms));
  for (const rules::Member& m : admitted) out.push_back(rules::device_from_rules(rules.document, m, now_ms));
  return out;
}

std::vector<proto::Device> devices_through_rules(std::span<const proto::Device> listed,
                                                 const rules::CheckedRules& rules, const proto::EndpointId& self,
                                                 std::uint64_t now_ms) {
  const std::vector<proto::Device> known = devices_from_rules(rules, now_ms);
  std::unordered_map<proto::EndpointId, const proto::Device*, IdHash> index;
  index.reserve(known.size());
  for (const proto::Device& d : known) index[d.id] = &d;
  // This points into the list and not into the index, so it stays good when this device's own
  // entry is erased from the index below.
  const proto::Device* me = nullptr;
  if (auto it = index.find(self); it != index.end()) me = it->second;
  const bool active = me && me->status == proto::DeviceStatus::Active;

  std::vector<proto::Device> out;
  out.reserve(listed.size() + known.size());
  for (const proto::Device& c : listed) {
    auto it = index.find(c.id);
    // Without a record in the rules, the control plane's word on role, tags, access and status is
    // overwritten, so its list alone cannot make a device look admitted.
    if (it == index.end()) {
      proto::Device d = c;
      d.role = proto::Role::Member;
      d.tags.clear();
      d.access = {};
      d.status = proto::DeviceStatus::Pending;
      out.push_back(std::move(d));
      continue;
    }
    const proto::Device& r = *it->second;
    proto::Device d = r;
    d.last_seen_ms = c.last_seen_ms;
    d.info = c.info;
    d.online = c.online;
    d.addrs = c.addrs;
    if (d.name.empty()) d.name = rules::check_code(r.id);
    // A record without a person clears the user whatever the control plane says. With a person but
    // no directory to resolve it, the control plane's text is shown; with a directory, only what
    // it resolves to.
    if (!r.user)
      d.user.reset();
    else if (!rules.directory)
      d.user = c.user;
    else
      d.user = shown_user(rules, r.user);
    // The target is the rules' record and not the copy, whose user may by now be the form for
    // showing instead of the "#n" that the document stores.
    d.access = access_on(rules.document, me, r);
    out.push_back(std::move(d));
    // Taking the entry out leaves only unlisted devices for the second loop.
    index.erase(it);
  }
  if (active) {
    // In the order the rules give them, each id once (its later record).
    for (const proto::Device& r : known) {
      auto it = index.find(r.id);
      // Passed over are devices already listed, earlier records of an id that has a later one, and
      // devices without a name.
      if (it == index.end() || it->second != &r || r.name.empty()) continue;
      proto::Device d = r;
      d.user = shown_user(rules, r.user);
      d.access = access_on(rules.document, me, r);
      out.push_back(std::move(d));
    }
  }
  // The sort is stable: devices of equal kind and name keep their order, the listed ones before
  // those added from the rules.
  std::stable_sort(out.begin(), out.end(), [](const proto::Device& a, const proto::Device& b) {
    if (a.kind != b.kind) return a.kind == proto::DeviceKind::Agent;
    return a.name < b.name;
  });
  return out;
}

}  // namespace quorvel::mesh
