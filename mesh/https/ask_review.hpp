#pragma once
// The checks an admin's device makes before it signs certificates for a
// machine's ask. The control plane only keeps asks; it could have changed
// one, so the machine's own signature is checked against the ask's bytes:
//
//   signed message   "quorvel https ask v1.0" NUL, then the body encoding of
//                    the Ask (network(32) machine(32) wants[names[] key] time_ms)
//
// Everything here is computation over values the caller fetched: the rules'
// document, every machine's entry and one `now_ms`.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/rules/document.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::mesh::https {

inline constexpr std::size_t max_ask_wants = 16;
inline constexpr std::size_t max_want_names = 32;
inline constexpr std::size_t max_name_bytes = 253;
inline constexpr std::size_t max_want_key_bytes = 1024;
// A certificate that ends within this time is renewed without an ask.
inline constexpr std::uint64_t renew_before_ms = 2'592'000'000;

struct AskReview {
  // For each wish, its names that no other machine holds a valid certificate for.
  std::vector<std::vector<std::string>> signable;
  // The names, wish after wish, that another machine still holds.
  std::vector<std::string> taken;
};

std::vector<std::uint8_t> ask_signed_message(const proto::Ask& ask);
bool ask_signature_ok(const proto::SignedAsk& signed_ask);
// The machine's device key signs its ask.
proto::SignedAsk sign_ask(const proto::Ask& ask, const crypto::SecretKey& key);

Result<void> check_wants(std::span<const proto::Want> wants);
Result<void> check_want_names(const rules::Document& document, const rules::Bytes32& machine,
                              std::span<const std::string> names, std::uint64_t now_ms);
Result<AskReview> review_certificate_ask(const rules::Document& document, std::span<const proto::Entry> entries,
                                         const proto::Entry& entry, const proto::SignedAsk& signed_ask,
                                         std::uint64_t now_ms);
bool needs_new_certificate(const rules::Document& document, const proto::Entry& entry, std::uint64_t now_ms);

// (names found in the set, names not found), each in the input's order.
std::pair<std::vector<std::string>, std::vector<std::string>> split_taken_names(std::span<const std::string> names,
                                                                                const std::set<std::string>& set);

// "{names} still has a valid certificate on another machine; ..."
std::string taken_text(std::span<const std::string> names);

}  // namespace quorvel::mesh::https
