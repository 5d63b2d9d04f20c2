#pragma once
// Run-as passwords sealed to one machine. An admin's device seals the
// password on its own side; the control plane keeps and passes on what only
// the machine's daemon opens.
//
//   ephemeral  a one-time X25519 public key
//   sealed     XChaCha20-Poly1305 of the password under
//              derive_key(run-as seal context, shared secret || ephemeral || machine),
//              nonce zero (the key is new for every sealing), associated
//              data machine || version (4 bytes, big-endian) || account
//
// The shared secret is X25519 of the ephemeral secret and the X25519 form of
// the machine's ed25519 key, so the machine opens it with its device key.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "proto/control_request.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::size_t max_run_as_password_bytes = 256;

Result<proto::SealedPassword> seal_run_as_password(const proto::EndpointId& machine, std::string_view account,
                                                   std::uint32_t version, std::string_view password);

// The password, or a failure when it is not sealed to this key or was changed.
Result<std::string> open_run_as_password(const crypto::SecretKey& machine_key, const proto::SealedPassword& sealed);

}  // namespace quorvel::mesh::rules
