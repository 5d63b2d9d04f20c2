#pragma once
// Hashes and signatures of the signed rules: what is hashed, which bytes each
// signature covers, the keys behind a recovery code and a join ticket, and the
// checks one signed header, one seal, one document and one directory pass.
//
// Signed messages (prefixes end in a zero byte; varints as the body encoding):
//   header   header prefix | header_hash(32)
//   seal     seal prefix   | header_hash(32) | Signers (body encoding)
//   pass     pass prefix   | network(32) key(32) by(32) number until_ms
//   claim    claim prefix  | 0 network(32) device(32) place ticket_key(32)
//                          | 1 network(32) device(32) place pass_message(bytes)
//                          | 2 network(32) device(32) place by(32) number time_ms
//   binding  binding prefix | device(32) | ML-DSA-65 public key
// The claim's first byte after the prefix tells the proof kind, so a
// signature over one kind never verifies as another.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"
#include "mesh/rules/document.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::rules {

using proto::Binding;
using proto::Claim;
using proto::ClaimProof;
using proto::Header;
using proto::Pass;
using proto::Seal;
using proto::SignedHeader;
using proto::Signers;

inline constexpr std::size_t ed25519_signature_bytes = 64;

Bytes32 header_hash(const Header& header);
Bytes32 directory_hash(std::span<const std::uint8_t> bytes);
Bytes32 document_hash(std::span<const std::uint8_t> bytes);

ByteString header_message(const Header& header);
ByteString seal_message(const Header& header, const Signers& signers);
ByteString pass_message(const Pass& pass, const Bytes32& network);
ByteString claim_message(const Bytes32& network, const Bytes32& device, Place place, const ClaimProof& proof);
ByteString binding_message(const Bytes32& device, std::span<const std::uint8_t> key);

SignedHeader sign_header(const crypto::SecretKey& key, Header header);
Pass sign_pass(const Bytes32& network, const crypto::SecretKey& key, const Bytes32& pass_key, std::uint64_t number,
               std::uint64_t until_ms);
ByteString sign_bytes(const crypto::SecretKey& key, std::span<const std::uint8_t> bytes);
ClaimProof sign_claim(const Bytes32& network, const Bytes32& ticket_secret, const std::optional<Pass>& pass,
                      const Bytes32& device, Place place);
// The proof of an admin's device that says yes to a device.
ClaimProof sign_vouch(const Bytes32& network, const crypto::SecretKey& key, const Bytes32& device, Place place,
                      std::uint64_t number, std::uint64_t time_ms);
Seal make_seal(const crypto::MlDsa65KeyPair& key, const Header& header, const Signers& signers);

// Spaces, line breaks and "-" are dropped and letters read in either case.
Result<crypto::SecretKey> recovery_key_from_code(std::string_view code);
// "qvk-" and 48 lower-case hexadecimal digits.
std::string join_key_from_ticket(const Bytes32& secret);

// Strict ed25519 over the message; wrong lengths are simply false.
bool signature_verifies(const Bytes32& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig);
bool check_binding(const Binding& binding);

// The seal's signers when a seal is given and checks.
Result<std::optional<Signers>> check_header_signature(const SignedHeader& header, const Seal* seal);
Result<void> check_next_header(const Header& previous, const SignedHeader& next);
Result<void> check_version_pq_signature(const Header& header, const Seal& seal, const std::optional<Bytes32>& expected);
Result<std::optional<Signers>> check_version_seal(std::span<const Bytes32> previous_admins,
                                                  const std::optional<Signers>& in_force, const SignedHeader& header,
                                                  const Seal* seal);
Result<Directory> check_directory(const Document& document, std::span<const std::uint8_t> bytes);
Result<Document> check_document(const Header& header, std::span<const std::uint8_t> bytes);

}  // namespace quorvel::mesh::rules
