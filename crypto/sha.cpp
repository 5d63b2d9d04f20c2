/*
 * Hashes through OpenSSL's EVP calls, in one go or piece by piece. A digest that fails ends in
 * fatal, so callers have no error to check. The streaming hasher keeps one context, started on
 * construction and again by each finish.
 */
#include "crypto/sha.hpp"

#include <openssl/evp.h>

#include "base/fatal.hpp"

namespace quorvel::crypto {
namespace {

[[noreturn]] void digest_failed() { fatal("the SHA digest of OpenSSL failed"); }

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, ByteSpan bytes) {
  // N must be md's digest size, since OpenSSL writes that many bytes whatever N is.
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N) digest_failed();
  return out;
}

}  // namespace

Sha256Digest sha256(ByteSpan bytes) { return one_shot<32>(EVP_sha256(), bytes); }
Sha1Digest sha1(ByteSpan bytes) { return one_shot<20>(EVP_sha1(), bytes); }

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
  void start() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digest_failed();
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->start(); }
// Defaulted here, where State is complete, as unique_ptr needs to delete it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(ByteSpan bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) digest_failed();
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) digest_failed();
  // A finalised context takes no update until it is initialised again.
  state_->start();
  return out;
}

}  // namespace quorvel::crypto
