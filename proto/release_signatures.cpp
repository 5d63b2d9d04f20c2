/*
 * Builds the exact bytes that release signatures cover, and signs and verifies them. Signing and
 * verifying share the same message builders, so a change to a field's order, width or text makes
 * existing signatures fail. Verification checks the release's form and the signature's length
 * before the signature itself, and a channel record must pass the plain release check before its
 * channel signature counts.
 */
#include "proto/release_signatures.hpp"

#include <fmt/format.h>

#include "crypto/contexts.hpp"
#include "crypto/encoding.hpp"

namespace quorvel::proto {
namespace {

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length in front fixes where a text ends; without it, target "ab" with version "c" would give
// the same bytes as "a" with "bc".
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void put_release(std::vector<std::uint8_t>& out, const Release& r) {
  out.insert(out.end(), crypto::contexts::release_signing.begin(), crypto::contexts::release_signing.end());
  put_text(out, r.target);
  put_text(out, r.version);
  put_u64(out, r.build);
  put_u64(out, r.size);
  out.insert(out.end(), r.sha256.begin(), r.sha256.end());
}

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

Result<crypto::EndpointId> parse_release_key(std::string_view hex) {
  crypto::EndpointId key{};
  if (hex.size() != 64 || !crypto::from_hex_into(hex, key)) {
    return fail(fmt::format("the release key {} is not 64 hexadecimal digits", hex));
  }
  // 64 good digits can still spell bytes that are no usable key, hence a second check with its own
  // error.
  if (!crypto::is_valid_public_key(key))
    return fail(fmt::format("the release key {} is not an ed25519 public key", hex));
  return key;
}

bool is_target_name(std::string_view text) {
  if (text.empty() || text.size() > max_target_chars) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

bool release_well_formed(const Release& r) {
  if (!is_target_name(r.target)) return false;
  if (r.version.empty() || r.version.size() > max_version_chars) return false;
  for (char c : r.version) {
    if (!is_version_char(c)) return false;
  }
  // A default-constructed Release fails here, its build and size being 0.
  return r.build != 0 && r.size >= 1 && r.size <= max_release_bytes;
}

// This text is part of the signed channel message, so it must stay as it is for stored signatures
// to verify.
std::string_view channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::Stable ? "stable" : "dev";
}

std::vector<std::uint8_t> release_message(const Release& release) {
  std::vector<std::uint8_t> out;
  put_release(out, release);
  return out;
}

std::vector<std::uint8_t> channel_release_message(const Release& release, UpdateChannel channel) {
  std::vector<std::uint8_t> out(crypto::contexts::release_channel_signing.begin(),
                                crypto::contexts::release_channel_signing.end());
  put_text(out, channel_name(channel));
  put_release(out, release);
  return out;
}

SignedRelease sign_release(const crypto::SecretKey& key, Release release) {
  // The message must be built before the release is moved into the result. The form is not checked
  // here; verify_signed_release refuses a malformed release however it was signed.
  auto sig = key.sign(release_message(release));
  return SignedRelease{std::move(release), std::vector<std::uint8_t>(sig.begin(), sig.end())};
}

crypto::Signature sign_channel_release(const crypto::SecretKey& key, const Release& release,
                                       UpdateChannel channel) {
  return key.sign(channel_release_message(release, channel));
}

bool verify_signed_release(const crypto::EndpointId& key, const SignedRelease& s) {
  if (!release_well_formed(s.release) || s.sig.size() != 64) return false;
  return crypto::verify_signature(key, release_message(s.release), s.sig);
}

// Here `sig` must cover the stable channel message, not the release message that
// verify_signed_release expects in the same field.
bool verify_stable_signature(const crypto::EndpointId& key, const SignedRelease& s) {
  if (!release_well_formed(s.release) || s.sig.size() != 64) return false;
  return crypto::verify_signature(key, channel_release_message(s.release, UpdateChannel::Stable), s.sig);
}

bool channel_release_valid(const crypto::EndpointId& key, const ChannelRelease& record) {
  if (!verify_signed_release(key, record.signed_)) return false;
  // A dev record may rest on the release signature alone. A channel signature that is present is
  // still checked, and an empty one on a stable record fails the length test below.
  if (record.channel == UpdateChannel::Dev && record.channel_sig.empty()) return true;
  if (record.channel_sig.size() != 64) return false;
  return crypto::verify_signature(key, channel_release_message(record.signed_.release, record.channel),
                                  record.channel_sig);
}

}  // namespace quorvel::proto
