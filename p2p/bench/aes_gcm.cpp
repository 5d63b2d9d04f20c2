// AES-128-GCM seal and open of QUIC's packet sizes here (1,232 to 1,452 bytes, and a few small ones) on each of
// our paths, side by side in one run with the TLS library's AEAD (the code the QUIC library's helper would run)
// and libcrypto's EVP interface, both called as the QUIC helpers call them: one call a packet with its own
// nonce. Rounds of ours and theirs alternate so that both meet the same load; each figure is the best round.
// Counters: ns_per_op and GB_per_s of ours, then tls_ns and libcrypto_ns, and tls_ratio and libcrypto_ratio,
// their time over ours (above 1: we are faster).

#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/bench/smoke.hpp"
#include "p2p/aes_gcm.hpp"

namespace quorvel::p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A short header with a 16-byte connection id and a 4-byte packet number.
constexpr std::size_t aad_bytes = 21;
constexpr int ops_per_round = 2000;

const std::uint8_t key[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
const std::uint8_t iv[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};

void fail(const char* what) {
  std::fprintf(stderr, "bench_aes_gcm: %s\n", what);
  std::abort();
}

// The nonce of packet number n: the IV with n xored into its last bytes.
void make_nonce(std::uint8_t* nonce, std::uint32_t n) {
  std::copy(iv, iv + 12, nonce);
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(n >> (8 * i));
}

struct Tls {
  gnutls_aead_cipher_hd_t hd = nullptr;
  Tls() {
    gnutls_datum_t k{const_cast<std::uint8_t*>(key), 16};
    if (gnutls_aead_cipher_init(&hd, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) fail("the TLS library has no AES-128-GCM");
  }
  ~Tls() { gnutls_aead_cipher_deinit(hd); }
  void seal(std::uint8_t* out, const Bytes& in, const std::uint8_t* nonce, const Bytes& aad) {
    std::size_t out_len = in.size() + 16;
    if (gnutls_aead_cipher_encrypt(hd, nonce, 12, aad.data(), aad.size(), 16, in.data(), in.size(), out, &out_len))
      fail("the TLS library's seal failed");
  }
  bool open(std::uint8_t* out, const Bytes& in, const std::uint8_t* nonce, const Bytes& aad) {
    std::size_t out_len = in.size() - 16;
    return gnutls_aead_cipher_decrypt(hd, nonce, 12, aad.data(), aad.size(), 16, in.data(), in.size(), out, &out_len) ==
           0;
  }
};

struct Libcrypto {
  EVP_CIPHER_CTX* seal_ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open_ctx = EVP_CIPHER_CTX_new();
  Libcrypto() {
    if (EVP_EncryptInit_ex(seal_ctx, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(open_ctx, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1)
      fail("libcrypto has no AES-128-GCM");
  }
  ~Libcrypto() {
    EVP_CIPHER_CTX_free(seal_ctx);
    EVP_CIPHER_CTX_free(open_ctx);
  }
  void seal(std::uint8_t* out, const Bytes& in, const std::uint8_t* nonce, const Bytes& aad) {
    int len = 0;
    if (EVP_EncryptInit_ex(seal_ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(seal_ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(seal_ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(seal_ctx, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(seal_ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + in.size()) != 1)
      fail("libcrypto's seal failed");
  }
  bool open(std::uint8_t* out, const Bytes& in, const std::uint8_t* nonce, const Bytes& aad) {
    const int text = static_cast<int>(in.size() - 16);
    int len = 0;
    return EVP_DecryptInit_ex(open_ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(open_ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(open_ctx, out, &len, in.data(), text) == 1 &&
           EVP_CIPHER_CTX_ctrl(open_ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + text)) == 1 &&
           EVP_DecryptFinal_ex(open_ctx, out + len, &len) == 1;
  }
};

// Nanoseconds an operation over one round of `op(n)` for n = 0, 1, ...
template <typename Op>
double round_ns(Op&& op) {
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < ops_per_round; ++n) op(static_cast<std::uint32_t>(n));
  benchmark::ClobberMemory();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / ops_per_round;
}

// range(0): the path (0 baseline, 1 wide); range(1): the text's length; `opening` picks open over seal.
void run(benchmark::State& state, bool opening) {
  const AesPath path = state.range(0) == 0 ? AesPath::baseline : AesPath::wide;
  if (!aes_path_available(path)) {
    state.SkipWithError("this processor does not run the path");
    return;
  }
  const auto len = static_cast<std::size_t>(state.range(1));
  Bytes text(len), aad(aad_bytes), sealed(len + 16), out(len + 16);
  for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < aad.size(); ++i) aad[i] = static_cast<std::uint8_t>(0x40 + i);
  std::uint8_t nonce[12];
  make_nonce(nonce, 0);
  AesGcm128 ours(std::span<const std::uint8_t, 16>(key, 16), path);
  ours.seal(sealed.data(), text.data(), len, nonce, aad.data(), aad.size());
  Tls tls;
  Libcrypto libcrypto;

  // Opening takes the one sealed packet every time (each packet number would need a packet of its own); the
  // nonce is made all the same, as a caller makes it.
  auto our_op = [&](std::uint32_t n) {
    make_nonce(nonce, opening ? 0 : n);
    if (!opening) return ours.seal(out.data(), text.data(), len, nonce, aad.data(), aad.size());
    if (!ours.open(out.data(), sealed.data(), sealed.size(), nonce, aad.data(), aad.size())) fail("ours refused");
  };
  auto tls_op = [&](std::uint32_t n) {
    make_nonce(nonce, opening ? 0 : n);
    if (!opening) return tls.seal(out.data(), text, nonce, aad);
    if (!tls.open(out.data(), sealed, nonce, aad)) fail("the TLS library refused ours");
  };
  auto libcrypto_op = [&](std::uint32_t n) {
    make_nonce(nonce, opening ? 0 : n);
    if (!opening) return libcrypto.seal(out.data(), text, nonce, aad);
    if (!libcrypto.open(out.data(), sealed, nonce, aad)) fail("libcrypto refused ours");
  };

  double best = 1e30, best_tls = 1e30, best_libcrypto = 1e30;
  for (auto _ : state) {
    const double ns = round_ns(our_op);
    state.SetIterationTime(ns * ops_per_round * 1e-9);
    best = std::min(best, ns);
    best_tls = std::min(best_tls, round_ns(tls_op));
    best_libcrypto = std::min(best_libcrypto, round_ns(libcrypto_op));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ops_per_round * len));
  state.counters["ns_per_op"] = best;
  state.counters["GB_per_s"] = static_cast<double>(len) / best;
  state.counters["tls_ns"] = best_tls;
  state.counters["libcrypto_ns"] = best_libcrypto;
  state.counters["tls_ratio"] = best_tls / best;
  state.counters["libcrypto_ratio"] = best_libcrypto / best;
}

void seal(benchmark::State& state) { run(state, false); }
void open(benchmark::State& state) { run(state, true); }

void packet_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"wide", "bytes"});
  for (int wide : {0, 1})
    for (int len : {40, 100, 600, 1232, 1300, 1350, 1452}) b->Args({wide, len});
  b->UseManualTime()->Iterations(quorvel::bench::smoke_or(200, 5))->Unit(benchmark::kMicrosecond);
}

BENCHMARK(seal)->Apply(packet_sizes);
BENCHMARK(open)->Apply(packet_sizes);

}  // namespace
}  // namespace quorvel::p2p

BENCHMARK_MAIN();
