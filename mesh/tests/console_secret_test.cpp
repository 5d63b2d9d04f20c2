// What the control server keeps of a console secret: its key derivation.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "mesh/console_secret.hpp"

namespace quorvel::mesh {
namespace {

TEST(ConsoleSecret, IsTheKeyDerivationOfTheValue) {
  std::array<std::uint8_t, 32> a{}, b{};
  b[31] = 1;
  // As `b3sum --derive-key "quorvel console secret hash"` gives them.
  EXPECT_EQ(crypto::to_hex(console_secret_hash(a)), "70529eb3dbfd5f6b8a23291fcf1f142370e4aa30a16d106ce7e7ddd9fb47da35");
  EXPECT_EQ(crypto::to_hex(console_secret_hash(b)), "842604a6ec3404d1b65619ac96a2966f09d969b1dca17ab178180fe97215897b");
}

}  // namespace
}  // namespace quorvel::mesh
