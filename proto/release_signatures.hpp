#pragma once
// What the release key signs, and the checks every program applies to a
// release before it trusts it: the update service when it stores and serves
// one, the console when it lists one, a device before it installs one, the
// helper service before it takes a package.
//
//   release message   "quorvel release 1\0"
//                     target  (8-byte little-endian length, bytes)
//                     version (8-byte little-endian length, bytes)
//                     build   (8 bytes little-endian)
//                     size    (8 bytes little-endian)
//                     sha256  (32 bytes)
//   channel message   "quorvel release channel v1\0"
//                     channel name "dev" or "stable" (8-byte little-endian length, bytes)
//                     the release message
//
// A release is signed once for what it is and, to go on the stable channel,
// once more for that channel; the two messages differ in their first bytes, so
// neither signature can stand in for the other.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "proto/release.hpp"

namespace quorvel::proto {

// The release public key: the ed25519 key whose signatures make a file a
// release of Quorvel. Every program that checks releases must hold the same
// key, so this is the one place where its value lives. Its secret half is
// never in the tree: `quorvel-control update new-key` makes a pair, and the
// makers of the desktop application keep the secret. 64 lower-case
// hexadecimal digits, two per byte in byte order.
inline constexpr std::string_view release_key_hex =
    "2febb226dae62ac7e939caab054816b0eac86ee289878c496a2d4711a590c654";

// Reads a release public key from its 64 hexadecimal digits (either case).
// Errors: "the release key {} is not 64 hexadecimal digits" and "the release
// key {} is not an ed25519 public key".
Result<crypto::EndpointId> parse_release_key(std::string_view hex);

inline constexpr std::uint64_t max_release_bytes = 419'430'400;  // 400 MiB
inline constexpr std::size_t max_target_chars = 32;
inline constexpr std::size_t max_version_chars = 32;

// 1 to 32 characters, each a-z, 0-9, "-" or "_".
bool is_target_name(std::string_view text);
// The target is a target name; the version has 1 to 32 characters of
// A-Z, a-z, 0-9, "-" and "."; the build is not 0; the size is from 1 to
// 400 MiB.
bool release_well_formed(const Release& release);

std::string_view channel_name(UpdateChannel channel);
std::vector<std::uint8_t> release_message(const Release& release);
std::vector<std::uint8_t> channel_release_message(const Release& release, UpdateChannel channel);

SignedRelease sign_release(const crypto::SecretKey& key, Release release);
crypto::Signature sign_channel_release(const crypto::SecretKey& key, const Release& release,
                                       UpdateChannel channel);

// Well formed, a 64-byte signature, valid over the release message.
bool verify_signed_release(const crypto::EndpointId& key, const SignedRelease& signed_release);
// Well formed, a 64-byte `sig`, valid over the stable channel message.
bool verify_stable_signature(const crypto::EndpointId& key, const SignedRelease& signed_release);
// The release verifies, and the channel signature fits the channel: for
// Stable 64 bytes valid over the stable channel message; for Dev empty, or 64
// bytes valid over the dev channel message.
bool channel_release_valid(const crypto::EndpointId& key, const ChannelRelease& record);

// The two questions the update checks ask before an update is offered or
// installed, under the names they ask them by: is the release signed with
// the release key, and is its promotion to its channel signed too. A release
// that is not well formed fails both, so that a device refuses exactly what
// the update service refuses to store.
inline bool check_release_signature(const crypto::EndpointId& key, const SignedRelease& signed_release) {
  return verify_signed_release(key, signed_release);
}
inline bool check_channel_signature(const crypto::EndpointId& key, const ChannelRelease& record) {
  return channel_release_valid(key, record);
}

}  // namespace quorvel::proto
