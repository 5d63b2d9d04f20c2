#pragma once
// What the control server keeps of a website console's secrets: the
// session secret the website holds and the one-time link secret an admin's
// app hands out are both kept only as their BLAKE3 key derivation under the
// console-secret context. The app sends the hash of its link secret, the
// website brings the secret itself, and the two meet here.

#include <array>
#include <cstdint>

#include "crypto/blake3.hpp"

namespace quorvel::mesh {

crypto::Hash console_secret_hash(const std::array<std::uint8_t, 32>& secret);

}  // namespace quorvel::mesh
