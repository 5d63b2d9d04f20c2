/*
 * Builds checked rules from received headers, seals and a document, either from a first version or
 * on top of rules already held. Both entry points walk the headers in order, test each against the
 * one before it and carry along the signers of the latest seal; make_checked_state then tests the
 * document, directory and claims against the newest header and trims the history. Work is done on
 * copies and a failing step returns its error at once, so the held rules stay unchanged. Two
 * further functions test single headers and pages of headers without building a state.
 */
#include "mesh/rules/chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "mesh/rules/claims.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh::rules {

namespace {

using proto::Seal;
using proto::SignedHeader;
using proto::TrustState;

// The first received seal of each number.
class SealIndex {
 public:
  // emplace leaves an existing entry alone, so a later seal with the same number is ignored. The
  // index stores pointers into the span, which has to outlive it.
  explicit SealIndex(std::span<const Seal> seals) {
    for (const Seal& s : seals) first_.emplace(s.number, &s);
  }
  const Seal* find(std::uint64_t number) const {
    auto it = first_.find(number);
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::uint64_t, const Seal*> first_;
};

bool same_fields(const proto::Header& a, const proto::Header& b) { return a == b; }

// A held header with this number, or null.
const SignedHeader* held_with(std::span<const SignedHeader> held, std::uint64_t number) {
  // Held headers are consecutive, so the distance from the first is the index: with 40 to 49 held,
  // 43 is at index 3 and 50 is past the end. The comparison with the first number keeps the
  // subtraction from wrapping.
  if (held.empty() || number < held.front().header.number) return nullptr;
  const std::uint64_t at = number - held.front().header.number;
  if (at >= held.size()) return nullptr;
  return &held[at];
}

// Refuses a header whose signer's access had run out, by the header's own date or by the clock.
// The recovery key, machines and an age setting of 0 are exempt, and a signer who is no member is
// not judged here. Renewed at 1'000'000 ms with an age of 3600 seconds, the limit is 4'600'000 ms,
// and a header dated exactly then is refused.
Result<void> check_expired_admin(const CheckedRules& held, const SignedHeader& header, std::uint64_t now) {
  const auto& recovery = held.newest().header.recovery;
  if (recovery && *recovery == header.by) return {};
  const Member* m = find_member(held.document, header.by);
  const std::uint64_t age = held.document.settings.max_device_age_secs;
  if (!m || age == 0 || m->place == Place::Machine) return {};
  const std::uint64_t limit = add_saturating(m->renewed_ms, mul_saturating(age, 1000));
  if (header.header.time_ms >= limit || (now != 0 && now >= limit))
    return fail(fmt::format("version {} of the rules was signed by an expired admin device", header.header.number));
  return {};
}

}  // namespace

Result<CheckedRules> check_first_version(const TrustState& received) {
  if (received.headers.empty()) return fail("there is no first version of the rules");
  const SealIndex seals(received.seals);
  std::vector<Seal> kept;
  const SignedHeader& first = received.headers.front();
  const Seal* first_seal = seals.find(first.header.number);
  auto in_force = QV_TRY(check_header_signature(first, first_seal));
  if (first_seal) kept.push_back(*first_seal);
  for (std::size_t i = 1; i < received.headers.size(); ++i) {
    const SignedHeader& h = received.headers[i];
    const proto::Header& previous = received.headers[i - 1].header;
    QV_TRY(check_next_header(previous, h));
    const Seal* seal = seals.find(h.header.number);
    auto signers = QV_TRY(check_version_seal(previous.signers, in_force, h, seal));
    // A version without a seal that passes the check leaves the earlier signers in force for the
    // versions after it.
    if (seal) {
      in_force = std::move(signers);
      kept.push_back(*seal);
    }
  }
  // With no held rules there is no network to compare with and there are no claims to carry over.
  return make_checked_state(received.headers, std::move(kept), std::move(in_force), received, nullptr, 0);
}

Result<CheckedRules> check_rules_chain(const CheckedRules& held, const TrustState& received, std::uint64_t now) {
  std::vector<SignedHeader> chain = held.headers;
  std::vector<Seal> seals = held.seals;
  std::optional<proto::Signers> in_force = held.signers_in_force;
  const std::uint64_t held_newest = held.newest_number();
  const SealIndex received_seals(received.seals);
  bool appended = false;

  for (const SignedHeader& h : received.headers) {
    const std::uint64_t number = h.header.number;
    // A version already covered is never appended again. It is compared only if its header is
    // still kept, and only by its header fields; older numbers are skipped.
    if (number <= held_newest) {
      const SignedHeader* mine = held_with(held.headers, number);
      if (mine && !same_fields(mine->header, h.header))
        return fail(fmt::format("there are two different versions {} of the rules", number));
      continue;
    }
    const proto::Header& previous = chain.back().header;
    QV_TRY(check_next_header(previous, h));
    // The slack is ten minutes: at now = 1'000'000 a version dated 1'600'000 passes and 1'600'001
    // fails.
    if (now != 0 && h.header.time_ms > add_saturating(now, future_slack_ms))
      return fail(fmt::format("version {} of the rules is dated too far in the future", number));
    // Only the held document says who was a member and when they renewed, and it speaks for the
    // first new version alone; the received state has one document, that of the newest header.
    if (!appended) QV_TRY(check_expired_admin(held, h, now));
    const Seal* seal = received_seals.find(number);
    auto signers = QV_TRY(check_version_seal(previous.signers, in_force, h, seal));
    if (seal) {
      in_force = std::move(signers);
      seals.push_back(*seal);
    }
    chain.push_back(h);
    appended = true;
  }
  // Without a new version the held rules come back as they are; a directory in received is not
  // looked at.
  if (!appended) return held;
  return make_checked_state(std::move(chain), std::move(seals), std::move(in_force), received, &held, now);
}

Result<CheckedRules> make_checked_state(std::vector<SignedHeader> chain, std::vector<Seal> seals,
                                        std::optional<proto::Signers> in_force, const TrustState& received,
                                        const CheckedRules* held, std::uint64_t now) {
  if (chain.empty()) return fail("there are no rules");
  const proto::Header& newest = chain.back().header;
  CheckedRules out;
  out.document = QV_TRY(check_document(newest, received.document));
  // The keys the newest document names must be those of the latest seal, so a document cannot
  // bring in or drop post-quantum signers without a seal that covers them.
  if (!(pq_signers(out.document) == in_force))
    return fail(fmt::format(
        "version {} of the rules names other post-quantum keys than its post-quantum signature covers, or has none",
        newest.number));
  if (held) {
    if (out.document.id != held->document.id)
      return fail(fmt::format("version {} of the rules is for another network", newest.number));
    const bool lacks = QV_TRY(lacks_parts_of(held->document_bytes, received.document));
    if (lacks)
      return fail(fmt::format("version {} of the rules drops a newer section; update Quorvel before changing them",
                              newest.number));
  }
  // A received directory must pass or the whole check fails. Without one, the held directory is
  // used again only if the new document still names its hash; otherwise the directory stays empty,
  // which is no error.
  if (!received.directory.empty()) {
    out.directory = QV_TRY(check_directory(out.document, received.directory));
    out.directory_bytes = received.directory;
  } else if (held && !held->directory_bytes.empty() &&
             directory_hash(held->directory_bytes) == out.document.directory) {
    out.directory = QV_TRY(check_directory(out.document, held->directory_bytes));
    out.directory_bytes = held->directory_bytes;
  }
  if (held) out.claims = kept_claims(out.document, newest.number, held->claims, now);

  // From here on newest must not be used: it refers to the last element of chain, which the erase
  // shifts and the move below gives away. A chain of 1003 headers loses its 3 oldest.
  if (chain.size() > kept_headers) chain.erase(chain.begin(), chain.end() - kept_headers);
  const std::uint64_t first_kept = chain.front().header.number;
  // Seals go with their headers, but signers_in_force stays, even when the seal it came from is
  // among those dropped.
  std::erase_if(seals, [&](const Seal& s) { return s.number < first_kept; });
  out.headers = std::move(chain);
  out.document_bytes = received.document;
  out.seals = std::move(seals);
  out.signers_in_force = std::move(in_force);
  return out;
}

Result<void> check_header_against_chain(std::span<const SignedHeader> held, const SignedHeader& header) {
  for (const SignedHeader& h : held)
    if (h.header.number == header.header.number) {
      // Receiving a held version again is fine as long as its fields are equal.
      if (!same_fields(h.header, header.header))
        return fail(fmt::format("there are two different versions {} of the rules", header.header.number));
      return {};
    }
  if (held.empty()) return fail("there are no rules");
  return check_next_header(held.back().header, header);
}

Result<void> append_rules_headers(std::vector<SignedHeader>& gathered, std::span<const SignedHeader> page,
                                  bool forbid_empty, const FirstHeaderCheck& first_header_check) {
  if (forbid_empty && page.empty()) return fail("a part of the rules is empty");
  // In this mode the first page is taken as it is, and first_header_check is not called.
  if (gathered.empty() && !forbid_empty) {
    gathered.assign(page.begin(), page.end());
    return {};
  }
  for (const SignedHeader& h : page) {
    if (gathered.empty())
      QV_TRY(first_header_check(h));
    else
      QV_TRY(check_next_header(gathered.back().header, h));
    // Headers added before a failure stay in gathered, so after an error the caller cannot count
    // on the list it passed in being unchanged.
    gathered.push_back(h);
  }
  return {};
}

}  // namespace quorvel::mesh::rules
