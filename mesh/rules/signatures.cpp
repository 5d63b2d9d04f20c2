/*
 * Builds the bytes each signature of the rules covers, signs them and checks them. Signing and
 * checking share the same message builders, so a change to a builder makes signatures made before
 * it fail. Trust runs down a chain: check_next_header ties a header to the one before it,
 * check_version_seal checks the post-quantum signature on top, check_document compares the
 * document with the hash in the header, and check_directory compares the list of people with the
 * hash in the document. Each step relies on its input having passed the one before.
 */
#include "mesh/rules/signatures.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "crypto/encoding.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace contexts = crypto::contexts;

namespace {

// 24 letters and 8 digits, 32 symbols, so each carries 5 bits and a code of 32 symbols carries
// 160.
constexpr std::string_view recovery_symbols = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The prefix goes in raw, without a length. It keeps a signature made for one purpose from
// verifying for another.
proto::Writer message_with(std::string_view prefix) {
  proto::Writer w;
  w.write_raw(std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
  return w;
}

// The fields before place have fixed widths and the varint ends itself, so no lengths are needed
// to keep them apart.
void write_claim_head(proto::Writer& w, std::uint8_t kind, const Bytes32& network, const Bytes32& device, Place place) {
  w.write_u8(kind);
  w.write_raw(network);
  w.write_raw(device);
  w.write_varint(static_cast<std::uint64_t>(place));
}

ByteString to_bytes(std::span<const std::uint8_t> s) { return ByteString(s.begin(), s.end()); }

}  // namespace

// Hashes the body encoding, so any change to how a header is encoded changes every hash and breaks
// the link that check_next_header compares.
Bytes32 header_hash(const Header& header) {
  return crypto::derive_key(contexts::rules_header_hash, proto::encode_body(header));
}
Bytes32 directory_hash(std::span<const std::uint8_t> bytes) {
  return crypto::derive_key(contexts::rules_directory_hash, bytes);
}
Bytes32 document_hash(std::span<const std::uint8_t> bytes) {
  return crypto::derive_key(contexts::rules_document_hash, bytes);
}

// Covers the hash and not the header itself, so the message has the same length however many
// signers the header lists.
ByteString header_message(const Header& header) {
  proto::Writer w = message_with(contexts::rules_header_signing);
  w.write_raw(header_hash(header));
  return std::move(w).take();
}

// The signers travel in the seal and not in the header, so they are added here; otherwise they
// could be changed without breaking the signature.
ByteString seal_message(const Header& header, const Signers& signers) {
  proto::Writer w = message_with(contexts::rules_seal_signing);
  w.write_raw(header_hash(header));
  proto::encode_value(w, signers);
  return std::move(w).take();
}

// A Pass does not hold its network, yet the message does, so a pass signed for one network fails
// in another. The signature field itself is left out.
ByteString pass_message(const Pass& pass, const Bytes32& network) {
  proto::Writer w = message_with(contexts::rules_pass_signing);
  w.write_raw(network);
  w.write_raw(pass.key);
  w.write_raw(pass.by);
  w.write_varint(pass.number);
  w.write_varint(pass.until_ms);
  return std::move(w).take();
}

ByteString claim_message(const Bytes32& network, const Bytes32& device, Place place, const ClaimProof& proof) {
  proto::Writer w = message_with(contexts::rules_claim_signing);
  // The variant's index is signed as the proof kind, so the order of its alternatives (ticket 0,
  // pass 1, vouch 2) is part of the format. Reordering them would invalidate existing claims.
  write_claim_head(w, static_cast<std::uint8_t>(proof.index()), network, device, place);
  if (const auto* ticket = std::get_if<proto::claim_proof::Ticket>(&proof)) {
    w.write_raw(ticket->key);
  } else if (const auto* pass = std::get_if<proto::claim_proof::Pass>(&proof)) {
    // The pass goes in by its message, without pass.sig. The claim's signature therefore says
    // nothing about the admin's signature on the pass, which needs its own check.
    proto::encode_value(w, pass_message(pass->pass, network));
  } else {
    const auto& vouch = std::get<proto::claim_proof::Vouch>(proof);
    w.write_raw(vouch.by);
    w.write_varint(vouch.number);
    w.write_varint(vouch.time_ms);
  }
  return std::move(w).take();
}

ByteString binding_message(const Bytes32& device, std::span<const std::uint8_t> key) {
  proto::Writer w = message_with(contexts::key_binding_signing);
  w.write_raw(device);
  w.write_raw(key);
  return std::move(w).take();
}

ByteString sign_bytes(const crypto::SecretKey& key, std::span<const std::uint8_t> bytes) {
  return to_bytes(key.sign(bytes));
}

SignedHeader sign_header(const crypto::SecretKey& key, Header header) {
  SignedHeader out;
  // Has to run before the header is moved from below.
  out.sig = sign_bytes(key, header_message(header));
  out.by = key.public_key();
  out.header = std::move(header);
  return out;
}

Pass sign_pass(const Bytes32& network, const crypto::SecretKey& key, const Bytes32& pass_key, std::uint64_t number,
               std::uint64_t until_ms) {
  // The message covers by, so the public key must be filled in before signing; the empty signature
  // is not covered.
  Pass pass{pass_key, key.public_key(), number, until_ms, {}};
  pass.sig = sign_bytes(key, pass_message(pass, network));
  return pass;
}

// The secret is the seed of the signing key. With a pass, the proof carries no other key for the
// claimant than pass.key, so the secret must be the seed behind that key for the signature to
// check against it.
ClaimProof sign_claim(const Bytes32& network, const Bytes32& ticket_secret, const std::optional<Pass>& pass,
                      const Bytes32& device, Place place) {
  const crypto::SecretKey key = crypto::SecretKey::from_seed(ticket_secret);
  ClaimProof proof;
  if (pass)
    proof = proto::claim_proof::Pass{*pass, {}};
  else
    proof = proto::claim_proof::Ticket{key.public_key(), {}};
  // The proof must already hold its final kind and fields, as claim_message reads both. Only the
  // signature is added afterwards, which the message leaves out.
  ByteString sig = sign_bytes(key, claim_message(network, device, place, proof));
  std::visit([&](auto& p) { p.sig = std::move(sig); }, proof);
  return proof;
}

ClaimProof sign_vouch(const Bytes32& network, const crypto::SecretKey& key, const Bytes32& device, Place place,
                      std::uint64_t number, std::uint64_t time_ms) {
  proto::claim_proof::Vouch vouch{key.public_key(), number, time_ms, {}};
  vouch.sig = sign_bytes(key, claim_message(network, device, place, ClaimProof{vouch}));
  return ClaimProof{std::move(vouch)};
}

// The header's number is copied into the seal so that check_version_pq_signature can tell a seal
// for another version before it verifies anything.
Seal make_seal(const crypto::MlDsa65KeyPair& key, const Header& header, const Signers& signers) {
  const auto sig = key.sign(seal_message(header, signers));
  return Seal{header.number, to_bytes(key.public_key()), signers, to_bytes(sig)};
}

// Reduces the code to one spelling before deriving the key, so "abcd-efgh" and "ABCD EFGH" count
// as the same symbols. Changing this clean-up could make codes already handed out give other keys.
Result<crypto::SecretKey> recovery_key_from_code(std::string_view code) {
  std::string symbols;
  for (std::size_t pos = 0; pos < code.size();) {
    std::size_t len = 0;
    const char32_t c = next_code_point(code, pos, len);
    // Other characters are kept whole, so that they fail the test below instead of being dropped
    // silently.
    if (!is_unicode_space(c) && c != '-') symbols.append(code.substr(pos, len));
    pos += len;
  }
  for (char& c : symbols)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The size is in bytes; a character outside ASCII fails anyway, as none of its bytes is in the
  // alphabet.
  const bool valid = symbols.size() == 32 && std::all_of(symbols.begin(), symbols.end(), [](char c) {
                       return recovery_symbols.find(c) != std::string_view::npos;
                     });
  if (!valid) return fail("a recovery code has 32 letters and digits, without 0, 1, I and O");
  const crypto::Hash seed = crypto::derive_key(contexts::recovery_code_key, crypto::as_bytes(symbols));
  return crypto::SecretKey::from_seed(seed);
}

std::string join_key_from_ticket(const Bytes32& secret) {
  const crypto::Hash h = crypto::derive_key(contexts::ticket_join_key, secret);
  // 24 bytes give the 48 digits. Only a derived value is shown, from which the ticket's secret
  // cannot be worked out.
  return "qvk-" + crypto::to_hex(std::span(h).first(24));
}

bool signature_verifies(const Bytes32& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) {
  return sig.size() == ed25519_signature_bytes && crypto::verify_signature(key, message, sig);
}

// Both keys sign the same message: the device's key accepts the ML-DSA key as its own, and the
// ML-DSA key shows that its holder agreed to this device. The sizes are tested before the ML-DSA
// check runs.
bool check_binding(const Binding& b) {
  const ByteString message = binding_message(b.device, b.key);
  return signature_verifies(b.device, message, b.ed) && b.key.size() == crypto::mldsa65_public_key_bytes &&
         b.pq.size() == crypto::mldsa65_signature_bytes && crypto::mldsa65_verify(b.key, message, b.pq);
}

// Tells that header.by signed the header, not that it was entitled to; check_next_header decides
// that from the previous version. Without a seal it succeeds with an empty optional, so callers
// must look inside the result to know whether a seal was checked.
Result<std::optional<Signers>> check_header_signature(const SignedHeader& header, const Seal* seal) {
  if (!signature_verifies(header.by, header_message(header.header), header.sig))
    return fail(fmt::format("version {} of the rules has a wrong signature", header.header.number));
  if (!seal) return std::optional<Signers>{};
  QV_TRY(check_version_pq_signature(header.header, *seal, std::nullopt));
  return std::optional<Signers>{seal->signers};
}

Result<void> check_next_header(const Header& previous, const SignedHeader& next) {
  const Header& h = next.header;
  // The first test keeps number + 1 from wrapping to 0. After version 7 only 8 passes, and only if
  // it holds the hash of that very version 7.
  if (previous.number == UINT64_MAX || h.number != previous.number + 1 || h.before != header_hash(previous))
    return fail(fmt::format("version {} of the rules does not come after version {}", h.number, previous.number));
  // Equal times pass; only going back is refused.
  if (h.time_ms < previous.time_ms)
    return fail(fmt::format("version {} of the rules has an earlier time than version {}", h.number, previous.number));
  if (!signature_verifies(next.by, header_message(h), next.sig))
    return fail(fmt::format("version {} of the rules has a wrong signature", h.number));
  // Looks in the previous version's signers, so a header cannot admit its own signer. A device
  // added in version 8 can sign from version 9 on.
  if (std::find(previous.signers.begin(), previous.signers.end(), next.by) != previous.signers.end()) return {};
  if (previous.recovery && *previous.recovery == next.by) {
    // A recovery code may only leave a single admin's device, and must drop or replace itself: the
    // code that signed a version is no longer the recovery key in it.
    if (h.signers.size() != 1 || (h.recovery && *h.recovery == *previous.recovery))
      return fail(fmt::format("version {} of the rules does more than a recovery code can", h.number));
    return {};
  }
  return fail(fmt::format("version {} of the rules was not signed by an admin's device", h.number));
}

// Without expected, any key that verifies is accepted, so a caller that knows which key should
// sign must pass it.
Result<void> check_version_pq_signature(const Header& header, const Seal& seal,
                                        const std::optional<Bytes32>& expected) {
  if (seal.number != header.number)
    return fail(fmt::format("the post-quantum signature of version {} is for another one", header.number));
  if (expected && !crypto::pq_key_id_matches(seal.key, *expected))
    return fail(fmt::format("version {} of the rules has a post-quantum signature by a key that may not sign it",
                            header.number));
  const auto& devices = seal.signers.devices;
  // Devices must be in strictly rising order, which also rules out duplicates: 2, 5 passes, while
  // 5, 2 and 5, 5 fail. Each must be among the header's signers, but signers may be absent from
  // the list.
  for (std::size_t i = 0; i < devices.size(); ++i)
    if ((i > 0 && !(devices[i - 1].first < devices[i].first)) ||
        std::find(header.signers.begin(), header.signers.end(), devices[i].first) == header.signers.end())
      return fail(fmt::format("version {} of the rules names post-quantum keys of devices that cannot sign",
                              header.number));
  if (seal.key.size() != crypto::mldsa65_public_key_bytes || seal.sig.size() != crypto::mldsa65_signature_bytes ||
      !crypto::mldsa65_verify(seal.key, seal_message(header, seal.signers), seal.sig))
    return fail(fmt::format("version {} of the rules has a wrong post-quantum signature", header.number));
  return {};
}

// Once post-quantum signers are in force, a version without a seal fails, so the protection cannot
// be dropped by leaving it out. With none in force, a missing seal is fine and a first seal may
// come from any key; the signers it returns have the form that in_force takes.
Result<std::optional<Signers>> check_version_seal(std::span<const Bytes32> previous_admins,
                                                  const std::optional<Signers>& in_force, const SignedHeader& header,
                                                  const Seal* seal) {
  const std::uint64_t number = header.header.number;
  if (!seal) {
    if (!in_force) return std::optional<Signers>{};
    return fail(fmt::format(
        "version {} of the rules has no post-quantum signature, which this network needs; the admin's device that "
        "made it needs an update",
        number));
  }
  std::optional<Bytes32> expected;
  if (in_force) {
    // An admin's device must seal with the key recorded for it, not with another admin's. Any
    // other signer is held to the recovery key; that it really is the recovery signer is for
    // check_next_header to establish.
    if (std::find(previous_admins.begin(), previous_admins.end(), header.by) != previous_admins.end()) {
      auto it = std::find_if(in_force->devices.begin(), in_force->devices.end(),
                             [&](const auto& pair) { return pair.first == header.by; });
      if (it == in_force->devices.end())
        return fail(fmt::format("version {} of the rules was signed by an admin's device without a post-quantum key",
                                number));
      expected = it->second;
    } else {
      expected = in_force->recovery;
    }
  }
  QV_TRY(check_version_pq_signature(header.header, *seal, expected));
  return std::optional<Signers>{seal->signers};
}

Result<Directory> check_directory(const Document& document, std::span<const std::uint8_t> bytes) {
  // Compared before parsing, so the reader only gets bytes that the document names. The document
  // has to be checked first for this to mean anything.
  if (directory_hash(bytes) != document.directory) return fail("the list of people is not the one of these rules");
  auto directory = QV_TRY(read_directory(bytes));
  QV_TRY(directory_fits_rules(directory, document));
  return directory;
}

Result<Document> check_document(const Header& header, std::span<const std::uint8_t> bytes) {
  if (document_hash(bytes) != header.document)
    return fail(fmt::format("the rules are not the ones of version {}", header.number));
  auto document = QV_TRY(read_rules_document(bytes));
  // The header repeats the admins' devices so that check_next_header can work from headers alone.
  // This comparison keeps that list equal to what the document says.
  if (admin_devices(document) != header.signers)
    return fail(fmt::format("version {} of the rules names other admins' devices than its signature covers",
                            header.number));
  return document;
}

}  // namespace quorvel::mesh::rules
