#pragma once
// A device's identity on the wire: its ed25519 key pair. The public half is
// the endpoint id by which peers dial it and by which TLS authenticates it;
// the secret half is the 32-byte seed of RFC 8032 that device.key holds.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvel::p2p {

using EndpointId = std::array<std::uint8_t, 32>;

// The 64 lower-case hex digits by which ids are shown and logged.
std::string endpoint_id_text(const EndpointId& id);

// The ed25519 key pair of an endpoint. The seed is wiped when the key goes.
class SecretKey {
 public:
  explicit SecretKey(std::span<const std::uint8_t, 32> seed);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  static SecretKey generate();

  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  const EndpointId& public_key() const { return public_; }

 private:
  std::array<std::uint8_t, 32> seed_{};
  EndpointId public_{};
};

}  // namespace quorvel::p2p
