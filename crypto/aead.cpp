/*
 * Seals and opens messages with libsodium's combined XChaCha20-Poly1305 calls, where the tag sits
 * directly behind the cipher text in one buffer. aead_open needs the same key, nonce and
 * associated data that aead_seal was given. Neither the nonce nor the associated data is part of
 * the sealed bytes, so the caller has to carry them.
 */
#include "crypto/aead.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace quorvel::crypto {

static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == aead_tag_bytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);

std::vector<std::uint8_t> aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteSpan associated,
                                    ByteSpan plain) {
  detail::ensure_sodium();
  std::vector<std::uint8_t> out(plain.size() + aead_tag_bytes);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), associated.data(),
                                             associated.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

Result<std::vector<std::uint8_t>> aead_open(const AeadKey& key, const AeadNonce& nonce, ByteSpan associated,
                                            ByteSpan sealed) {
  detail::ensure_sodium();
  // Checked before the subtraction below: with 10 bytes, 10 - 16 would wrap to a huge unsigned
  // size.
  if (sealed.size() < aead_tag_bytes) return fail("the sealed data was changed or is for another key");
  std::vector<std::uint8_t> out(sealed.size() - aead_tag_bytes);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                 associated.data(), associated.size(), nonce.data(),
                                                 key.data()) != 0)
    return fail("the sealed data was changed or is for another key");
  out.resize(len);
  return out;
}

}  // namespace quorvel::crypto
