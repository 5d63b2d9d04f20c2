/*
 * Decides, from values passed in, whether a machine's ask for certificates may be signed and
 * whether its present certificates need replacing. The review runs from the signature over the
 * network and the sizes to the names, and then takes out names that other machines hold under a
 * valid authority. Signing and checking share one message builder, so both sides cover the same
 * bytes. Renewal is a separate question, answered from the machine's entry without an ask.
 */
#include "mesh/https/ask_review.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "crypto/contexts.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/names.hpp"
#include "proto/body.hpp"

namespace quorvel::mesh::https {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Gives null both for an id the document does not list and for a member that is not a machine, so
// callers need a single test.
const rules::Member* listed_machine(const rules::Document& document, const rules::Bytes32& id) {
  const rules::Member* m = rules::find_member(document, id);
  return m && m->place == proto::Place::Machine ? m : nullptr;
}

// The first authority of the list that issued the certificate, or null.
const rules::Authority* issuer_of(const std::vector<rules::Authority>& authorities, const ByteString& cert) {
  // The pointer refers into the caller's vector and must not outlive it.
  for (const auto& a : authorities)
    if (issued_by(cert, a.cert)) return &a;
  return nullptr;
}

}  // namespace

// The context text in front ties a signature to this purpose. Changing it or the encoding makes
// signatures made earlier fail the check.
std::vector<std::uint8_t> ask_signed_message(const proto::Ask& ask) {
  const std::string_view context = crypto::contexts::https_ask_signing;
  std::vector<std::uint8_t> message(context.begin(), context.end());
  proto::encode_body_append(message, ask);
  return message;
}

// The key is taken from the ask itself, so success proves only that the machine named inside
// signed it. The caller still has to compare that machine with the entry it is reviewing.
bool ask_signature_ok(const proto::SignedAsk& signed_ask) {
  if (!crypto::is_valid_public_key(signed_ask.ask.machine)) return false;
  if (signed_ask.signature.size() != 64) return false;
  return crypto::verify_signature(signed_ask.ask.machine, ask_signed_message(signed_ask.ask), signed_ask.signature);
}

proto::SignedAsk sign_ask(const proto::Ask& ask, const crypto::SecretKey& key) {
  const auto sig = key.sign(ask_signed_message(ask));
  return proto::SignedAsk{ask, ByteString(sig.begin(), sig.end())};
}

// Bounds the ask before the costlier work on names: 1 to 16 wants, each with 1 to 32 names of at
// most 253 bytes and a key of 1 to 1024 bytes. An overlong name gives the same message as a wrong
// count.
Result<void> check_wants(std::span<const proto::Want> wants) {
  if (wants.empty() || wants.size() > max_ask_wants) return fail("a machine asks for between 1 and 16 certificates");
  for (const auto& want : wants) {
    bool sized = !want.names.empty() && want.names.size() <= max_want_names;
    for (const auto& name : want.names) sized = sized && name.size() <= max_name_bytes;
    if (!sized) return fail("a certificate has between 1 and 32 names");
    if (want.key.empty() || want.key.size() > max_want_key_bytes) return fail("a key in the ask cannot be right");
  }
  return {};
}

Result<void> check_want_names(const rules::Document& document, const rules::Bytes32& machine,
                              std::span<const std::string> names, std::uint64_t now_ms) {
  if (!listed_machine(document, machine)) return fail("only machines of the network get certificates");
  if (names.empty() || names.size() > max_want_names) return fail("a certificate has between 1 and 32 names");
  const auto own = machine_certificate_names(document, machine, now_ms);
  const auto behind = behind_names(document, machine, now_ms);
  // A host behind the machine gets a certificate of its own, alone.
  const bool all_own = std::all_of(names.begin(), names.end(), [&](const std::string& n) { return contains(own, n); });
  // With own names a and b and a host c behind the machine, [a, b] passes and [c] passes, but [a,
  // c] is refused because c may not share a certificate.
  if (all_own || (names.size() == 1 && contains(behind, names[0]))) return {};
  for (const auto& n : names)
    if (!contains(own, n) && !contains(behind, n)) return fail(fmt::format("{} is not a name of this machine", n));
  return fail(fmt::format("{} is not a name of this machine", names[0]));
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_taken_names(std::span<const std::string> names,
                                                                                const std::set<std::string>& set) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& n : names) (set.contains(n) ? out.first : out.second).push_back(n);
  return out;
}

std::string taken_text(std::span<const std::string> names) {
  return fmt::format(
      "{} still has a valid certificate on another machine; it ends by itself, or an admin starts over with Start "
      "over in the HTTPS section of the Network page",
      fmt::join(names, ", "));
}

Result<AskReview> review_certificate_ask(const rules::Document& document, std::span<const proto::Entry> entries,
                                         const proto::Entry& entry, const proto::SignedAsk& signed_ask,
                                         std::uint64_t now_ms) {
  const proto::Ask& ask = signed_ask.ask;
  // The signature covers the machine named in the ask, so this comparison is what ties it to the
  // entry under review.
  if (ask.machine != entry.machine || !ask_signature_ok(signed_ask))
    return fail("the ask is not signed by the machine; the control plane may have changed it");
  if (ask.network != document.id) return fail("the ask is for another network");
  QV_TRY(check_wants(ask.wants));
  for (const auto& want : ask.wants) QV_TRY(check_want_names(document, ask.machine, want.names, now_ms));

  std::set<std::string> held_elsewhere;
  const auto authorities = valid_authorities(document);
  for (const auto& other : entries) {
    // The machine's own certificates do not count as taken, otherwise it could never ask again for
    // a name it already holds.
    if (other.machine == ask.machine) continue;
    for (const auto& cert : other.certs) {
      // Certificates from an authority that is no longer valid block nothing, nor do unreadable
      // ones or those whose end is at or before now_ms.
      if (!issuer_of(authorities, cert)) continue;
      auto facts = certificate_names(cert);
      if (!facts || facts->not_after_ms <= now_ms) continue;
      held_elsewhere.insert(facts->names.begin(), facts->names.end());
    }
  }

  AskReview review;
  for (const auto& want : ask.wants) {
    auto [taken, free] = split_taken_names(want.names, held_elsewhere);
    // One list is added per want even when it is empty, so signable keeps the positions of
    // ask.wants. With wants [a, b] and [c] while b and c are held elsewhere, signable is [a], []
    // and taken is b, c.
    review.signable.push_back(std::move(free));
    review.taken.insert(review.taken.end(), taken.begin(), taken.end());
  }
  const bool nothing = std::all_of(review.signable.begin(), review.signable.end(),
                                   [](const std::vector<std::string>& l) { return l.empty(); });
  // A partly taken ask still succeeds with the names left over; it fails only when no want has a
  // free name. check_wants has ruled out empty wants, so taken is not empty here.
  if (nothing) return fail(taken_text(review.taken));
  return review;
}

bool needs_new_certificate(const rules::Document& document, const proto::Entry& entry, std::uint64_t now_ms) {
  if (!listed_machine(document, entry.machine)) return false;
  // A machine without certificates has nothing to renew; its first one comes through an ask.
  if (entry.certs.empty()) return false;
  const auto authorities = valid_authorities(document);
  if (authorities.empty()) return true;
  // The sum saturates because a wrapped limit would be tiny and make certificates look far from
  // their end. The window is 30 days: one with 29 days left is due, one with exactly 30 is not.
  const std::uint64_t limit = rules::add_saturating(now_ms, renew_before_ms);
  for (const auto& cert : entry.certs) {
    if (!issuer_of(authorities, cert)) return true;
    auto facts = certificate_names(cert);
    // Unreadable facts decide nothing by themselves; the remaining certificates can still call for
    // renewal.
    if (!facts) continue;
    if (facts->not_after_ms < limit) return true;
  }
  return false;
}

}  // namespace quorvel::mesh::https
