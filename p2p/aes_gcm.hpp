#pragma once
// AES-128-GCM (12-byte nonce, 16-byte tag) and the single AES-128 block of
// QUIC header protection, on the processor's AES and carry-less multiply
// instructions. Internal to p2p/: the QUIC connection's packet protection.
//
// Two paths, chosen once from CPUID: `wide` runs two blocks a register on
// 256-bit VAES and VPCLMULQDQ, sixteen blocks at a time whose AES rounds run
// beside the GHASH of the sixteen before (or, opening, of the same ones);
// `baseline` runs groups of eight on 128-bit AES-NI and PCLMULQDQ. A
// processor with neither has no path here and keeps the TLS library's code.
//
// GHASH works on byte-reversed blocks with the powers H^1..H^16 made at key
// installation; the products of two groups of blocks are summed unreduced
// and reduced once. Only these files are built for those instructions (function
// attributes), so nothing else in the tree needs them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvel::p2p {

enum class AesPath { none, baseline, wide };

// The fastest path this processor runs (none: no AES-NI and PCLMULQDQ).
AesPath aes_best_path();
// Whether the processor runs `path`.
bool aes_path_available(AesPath path);

// The schedule of one AES-128 key: 11 round keys, each twice over (the two
// lanes of a 256-bit register; the 128-bit code reads the first).
struct alignas(32) AesRoundKeys {
  std::uint8_t bytes[11 * 32];
};

// GHASH's powers of H for one key, made ready for the multiplier (see
// aes_gcm.cpp), and beside each the xor of its two halves.
struct alignas(64) GhashPowers {
  std::uint8_t powers[16 * 16];
  std::uint8_t folded[16 * 16];
};

class AesGcm128 {
 public:
  static constexpr std::size_t key_bytes = 16;
  static constexpr std::size_t nonce_bytes = 12;
  static constexpr std::size_t tag_bytes = 16;

  // `path` must be available on this processor (never none).
  AesGcm128(std::span<const std::uint8_t, key_bytes> key, AesPath path);
  ~AesGcm128();
  AesGcm128(const AesGcm128&) = delete;
  AesGcm128& operator=(const AesGcm128&) = delete;

  // Writes len ciphertext bytes and the tag after them to out (len + 16
  // bytes); out may be plaintext itself.
  void seal(std::uint8_t* out, const std::uint8_t* plaintext, std::size_t len, const std::uint8_t* nonce,
            const std::uint8_t* aad, std::size_t aad_len) const;
  // Reads len bytes that end with the tag and writes len - 16 plaintext
  // bytes to out (which may be ciphertext itself). False, with out zeroed,
  // when the tag does not match (compared in constant time) or len < 16.
  bool open(std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t len, const std::uint8_t* nonce,
            const std::uint8_t* aad, std::size_t aad_len) const;

  AesPath path() const { return path_; }

 private:
  AesRoundKeys keys_;
  GhashPowers ghash_{};
  AesPath path_;
};

// One AES-128 block for header protection: the mask is the encrypted sample.
class Aes128Block {
 public:
  // `path` must be available on this processor (never none).
  Aes128Block(std::span<const std::uint8_t, 16> key, AesPath path);
  ~Aes128Block();
  Aes128Block(const Aes128Block&) = delete;
  Aes128Block& operator=(const Aes128Block&) = delete;

  void encrypt(std::uint8_t out[16], const std::uint8_t in[16]) const;

 private:
  AesRoundKeys keys_;
};

}  // namespace quorvel::p2p
