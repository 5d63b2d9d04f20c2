/*
 * Builds, checks and signs one new version from a draft. The steps depend on their order: the
 * directory's hash goes into the document, the document's hash into the header, and seal and
 * signature cover the finished header. Any failed check returns before something is signed.
 */
#include "mesh/rules/next_version.hpp"

#include <algorithm>

#include "crypto/pq_key.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh::rules {

void record_pq_keys(Draft& draft, const crypto::SecretKey& key, bool sealing,
                    std::span<const proto::Binding> bindings) {
  Document& d = draft.document;
  if (!sealing && !d.pq) return;
  std::vector<std::pair<Bytes32, Bytes32>> candidates;
  const Bytes32 own = key.public_key();
  if (find_member(d, own)) candidates.emplace_back(own, crypto::pq_key_id(crypto::device_pq_key(key)->public_key()));
  // A binding counts only for a member and only when its check passes. The own key stands first in
  // the list, so it wins over a binding for the same device.
  for (const proto::Binding& b : bindings)
    if (find_member(d, b.device) && check_binding(b)) candidates.emplace_back(b.device, crypto::pq_key_id(b.key));
  if (!d.pq) d.pq = PostQuantum{};
  auto& keys = d.pq->keys;
  // A key already recorded for a device stays as it is; a different one is not taken over here.
  for (const auto& c : candidates)
    if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == c.first; })) keys.push_back(c);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

namespace {

void prune(Document& d, std::uint64_t now) {
  std::erase_if(d.invites,
                [&](const Invite& i) { return i.until_ms && now >= add_saturating(*i.until_ms, invitation_grace_ms); });
  // Taken after expired invites are gone, so they no longer hold removals back. If the oldest
  // invite left has since 12, removal 12 stays and removal 11 goes once it is 60 days old. Without
  // invites the age alone decides.
  std::uint64_t oldest_open = UINT64_MAX;
  for (const Invite& i : d.invites) oldest_open = std::min(oldest_open, i.since);
  std::erase_if(d.removed, [&](const Removed& r) {
    return r.number < oldest_open && now >= add_saturating(r.time_ms, removal_memory_ms);
  });
  std::erase_if(d.spent_passes,
                [&](const SpentPass& s) { return now >= add_saturating(s.until_ms, spent_pass_grace_ms); });
}

}  // namespace

Result<std::optional<NextVersion>> make_next_version(Draft draft, const CheckedRules* current,
                                                     const crypto::SecretKey& key) {
  Document& d = draft.document;
  if (d.pq) d.pq->recovery = draft.header_recovery ? draft.pq_recovery : std::nullopt;

  // Compared before pruning, so entries that merely expired do not cause a new version; they go
  // with the next real change.
  if (current && d == current->document && current->directory && *current->directory == draft.directory &&
      draft.header_recovery == current->newest().header.recovery)
    return std::optional<NextVersion>{};

  prune(d, draft.time_ms);

  NextVersion next;
  next.directory = encode_directory(draft.directory);
  d.directory = directory_hash(next.directory);
  {
    auto directory = QV_TRY(read_directory(next.directory));
    QV_TRY(directory_fits_rules(directory, d));
  }
  std::optional<std::span<const std::uint8_t>> previous;
  if (current) previous = std::span<const std::uint8_t>(current->document_bytes);
  next.document = write_rules_document(d, previous);
  QV_TRY(read_rules_document(next.document));

  proto::Header header;
  header.number = draft.number;
  if (current) header.before = header_hash(current->newest().header);
  header.document = document_hash(next.document);
  header.signers = admin_devices(d);
  header.recovery = draft.header_recovery;
  // Time must move forward along the chain even when this device's clock is behind: after a
  // version at 1000, a draft at 900 is stamped 1001.
  header.time_ms = current ? std::max(draft.time_ms, add_saturating(current->newest().header.time_ms, 1))
                           : draft.time_ms;

  if (auto signers = pq_signers(d)) {
    const auto pair = crypto::device_pq_key(key);
    // The key is held against the signers in force before this version, not those it introduces. A
    // current admin must match its recorded key, any other signer the recovery key; a first
    // version has nothing to match.
    std::optional<Bytes32> expected;
    if (current && current->signers_in_force) {
      const auto& in_force = *current->signers_in_force;
      const auto& admins = current->newest().header.signers;
      const Bytes32 by = key.public_key();
      if (std::find(admins.begin(), admins.end(), by) != admins.end()) {
        auto it = std::find_if(in_force.devices.begin(), in_force.devices.end(),
                               [&](const auto& p) { return p.first == by; });
        if (it == in_force.devices.end())
          return fail(
              "the rules do not record a post-quantum key for this admin's device yet. Another admin's device adds it "
              "the next time it is online; until then, change the rules there");
        expected = it->second;
      } else {
        expected = in_force.recovery;
      }
    }
    if (expected && !crypto::pq_key_id_matches(pair->public_key(), *expected))
      return fail("the rules record another post-quantum key for this device than it has");
    // The seal is made first because signing moves the header away.
    next.seals.push_back(make_seal(*pair, header, *signers));
  }
  next.headers.push_back(sign_header(key, std::move(header)));
  return std::optional<NextVersion>{std::move(next)};
}

}  // namespace quorvel::mesh::rules
