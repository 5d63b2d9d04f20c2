/*
 * Turns bytes into URL-safe text and back, and makes random tokens by encoding random bytes.
 * Encoding and decoding share one symbol order: alphabet gives the symbol of a value and value_of
 * the value of a symbol, so a change to one needs the same change in the other.
 */
#include "control/signin/base64url.hpp"

#include <fmt/format.h>

#include "crypto/random.hpp"

namespace quorvel::signin {

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string base64url_encode(crypto::ByteSpan bytes) {
  std::string out;
  // Exact length without padding, rounded up: 1 byte gives 2 symbols, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // One symbol left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("the length of the text is not that of any base64 encoding");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value_of(text[i]);
    if (v < 0) return fail(fmt::format("invalid symbol at offset {}", i));
    // Old bits shift out at the top of the unsigned value, which does no harm, since fewer than 8
    // pending bits still matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "QQ" the accumulator is 16 * 64 + 16 = 1040 with 12 bits; shifting by 4 gives 65, and
      // the 4 bits left are zero. "QR" leaves a 1 there and is refused.
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last symbol must be zero, or two texts would
  // decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid last symbol");
  return out;
}

Result<std::string> random_token(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (auto drawn = crypto::random_bytes(raw); !drawn) return fail(std::move(drawn).error().context("no randomness"));
  return base64url_encode(raw);
}

}  // namespace quorvel::signin
