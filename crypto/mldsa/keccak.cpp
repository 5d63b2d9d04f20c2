#include "crypto/mldsa/keccak.hpp"

#include <array>
#include <bit>

#include "crypto/bytes.hpp"

namespace quorvel::crypto::mldsa {
namespace {

static_assert(std::endian::native == std::endian::little, "the sponge reads its lanes as little-endian bytes");

// Round constants from the LFSR of FIPS 202 (rc(t)), computed once at compile time.
consteval std::array<std::uint64_t, 24> round_constants() {
  std::array<std::uint64_t, 24> rc{};
  std::uint8_t r = 1;
  auto next_bit = [&r]() {
    const bool bit = r & 1;
    r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x71 : (r << 1));
    return bit;
  };
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c = 0;
    for (int j = 0; j < 7; ++j)
      if (next_bit()) c |= std::uint64_t{1} << ((1 << j) - 1);
    rc[round] = c;
  }
  return rc;
}

struct RhoPi {
  std::array<int, 25> rotation{};  // by lane index x + 5y
  std::array<int, 25> target{};    // where pi moves lane x + 5y
};

consteval RhoPi rho_pi() {
  RhoPi t{};
  int x = 1, y = 0;
  for (int i = 0; i < 24; ++i) {
    t.rotation[x + 5 * y] = ((i + 1) * (i + 2) / 2) % 64;
    const int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  for (int xx = 0; xx < 5; ++xx)
    for (int yy = 0; yy < 5; ++yy) t.target[xx + 5 * yy] = yy + 5 * ((2 * xx + 3 * yy) % 5);
  return t;
}

constexpr auto rc = round_constants();
constexpr auto rp = rho_pi();

}  // namespace

void keccak_f1600(std::uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) b[rp.target[i]] = std::rotl(a[i] ^ d[i % 5], rp.rotation[i]);
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    a[0] ^= rc[round];
  }
}

template <std::size_t R>
void Shake<R>::wipe() {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(state_), sizeof state_});
  pos_ = 0;
}
template class Shake<168>;
template class Shake<136>;

void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  Shake256 h;
  h.absorb(in);
  h.finish();
  h.squeeze(out);
}

}  // namespace quorvel::crypto::mldsa
