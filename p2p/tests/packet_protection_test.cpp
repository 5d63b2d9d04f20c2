#include "p2p/packet_protection.hpp"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace quorvel::p2p::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) { return crypto::from_hex(text).value(); }

ngtcp2_crypto_md sha256() {
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(GNUTLS_DIG_SHA256));
  return md;
}

// RFC 9001, A.1: the client's Initial secret and its packet key, IV and
// header key; A.5: the next secret of a key update ("quic ku"). Both ends
// of a connection run this derivation, so only published bytes show that a
// peer of any other make would derive the same.
TEST(PacketProtection, keys_and_the_next_secret_are_the_published_ones) {
  const ngtcp2_crypto_md md = sha256();
  const Bytes initial = hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  PacketKeys keys;
  ASSERT_EQ(derive_packet_keys(keys, true, &md, initial.data(), initial.size()), 0);
  EXPECT_EQ(crypto::to_hex(keys.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(crypto::to_hex(keys.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(crypto::to_hex(keys.hp), "9f50449e04a0e810283a1e9933adedd2");

  const Bytes secret = hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  Bytes next(secret.size());
  ASSERT_EQ(next_traffic_secret(next.data(), &md, secret.data(), secret.size()), 0);
  EXPECT_EQ(crypto::to_hex(next), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
}

}  // namespace
}  // namespace quorvel::p2p::quic
