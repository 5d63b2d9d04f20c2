#pragma once
// The fixed context texts that every program of the system shares. A hash,
// signature or exported key made by one program is checked by another, so
// these bytes are part of the system's formats: never change one once it is
// in use; a new purpose gets a new text.
//
// Hash contexts are BLAKE3 key-derivation contexts (derive_key), used without
// a NUL. Signing prefixes start a signed message and include their
// terminating NUL byte in the view, so `message = prefix + parts` is all a
// caller writes. Exporter labels are TLS exporter labels, without a NUL.
// Where a format fixes a length, a static_assert below holds it.

#include <cstddef>
#include <string_view>

namespace quorvel::crypto::contexts {

namespace detail {
// The literal with its terminating NUL byte.
template <std::size_t N>
consteval std::string_view with_nul(const char (&text)[N]) {
  return std::string_view(text, N);
}
}  // namespace detail

// Hash contexts.
inline constexpr std::string_view rules_header_hash = "quorvel rules header hash v1";
inline constexpr std::string_view rules_signers_hash = "quorvel rules signers hash v1";
inline constexpr std::string_view rules_directory_hash = "quorvel rules directory hash v1";
inline constexpr std::string_view rules_document_hash = "quorvel rules document hash v1";
inline constexpr std::string_view dns_part_hash = "quorvel network dns v1";
inline constexpr std::string_view pq_key_id = "quorvel ml-dsa-65 keyid v1";
inline constexpr std::string_view device_pq_seed = "quorvel device key ml-dsa seed v1";
inline constexpr std::string_view ticket_join_key = "quorvel ticket join key v1";
inline constexpr std::string_view recovery_code_key = "quorvel recovery code key v1";
inline constexpr std::string_view console_secret_hash = "quorvel console secret hash";
inline constexpr std::string_view run_as_password_seal = "quorvel run-as password seal v1";

// Signing prefixes, NUL included.
inline constexpr std::string_view rules_header_signing = detail::with_nul("quorvel rules header v1");
inline constexpr std::string_view rules_seal_signing = detail::with_nul("quorvel rule seal v1");
inline constexpr std::string_view rules_claim_signing = detail::with_nul("quorvel rules claim v1");
inline constexpr std::string_view rules_pass_signing = detail::with_nul("quorvel rules pass v1");
inline constexpr std::string_view key_binding_signing = detail::with_nul("quorvel keys binding v1");
inline constexpr std::string_view recovery_signing = detail::with_nul("quorvel recovery sig v1");
inline constexpr std::string_view https_ask_signing = detail::with_nul("quorvel https ask v1.0");
inline constexpr std::string_view release_signing = detail::with_nul("quorvel release 1");
inline constexpr std::string_view release_channel_signing = detail::with_nul("quorvel release channel v1");
inline constexpr std::string_view audit_record_signing = detail::with_nul("quorvel audit record v1");
// The connection proof's message starts with this (19 bytes with the NUL).
inline constexpr std::string_view pq_proof_signing = detail::with_nul("quorvel pqproof v1");

// TLS exporter labels.
inline constexpr std::string_view pq_proof_exporter_label = "EXPORTER-quorvel-pqproof-v1";
inline constexpr std::string_view connection_map_exporter_label = "EXPORTER-quorvel-map-1";

static_assert(pq_key_id.size() == 26);
static_assert(device_pq_seed.size() == 33);
static_assert(dns_part_hash.size() == 22);
static_assert(console_secret_hash.size() == 27);
static_assert(rules_seal_signing.size() == 21);
static_assert(key_binding_signing.size() == 24);
static_assert(recovery_signing.size() == 24);
static_assert(https_ask_signing.size() == 23);
static_assert(release_signing.size() == 18);
static_assert(audit_record_signing.size() == 24);
static_assert(pq_proof_signing.size() == 19);
static_assert(pq_proof_exporter_label.size() == 27);
static_assert(connection_map_exporter_label.size() == 22);
static_assert(rules_seal_signing.back() == '\0' && pq_proof_signing.back() == '\0');

}  // namespace quorvel::crypto::contexts
