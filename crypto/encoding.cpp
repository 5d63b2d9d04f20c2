/*
 * Converts bytes to text and back. Hex goes digit by digit, two to a byte, while base32 runs a bit
 * buffer in both directions: it takes in 8 or 5 bits and gives out 5 or 8 once enough are waiting.
 * from_hex sizes the output and leaves the decoding to from_hex_into. Bad text comes back as a
 * failed Result.
 */
#include "crypto/encoding.hpp"

#include "base/hex_digit.hpp"

namespace quorvel::crypto {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base32_symbols[] = "abcdefghijklmnopqrstuvwxyz234567";

int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string to_hex(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_digits[bytes[i] >> 4];
    out[2 * i + 1] = hex_digits[bytes[i] & 15];
  }
  return out;
}

Result<void> from_hex_into(std::string_view text, MutableByteSpan out) {
  if (text.size() != out.size() * 2) return fail("wrong length of hex text");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    // A failure here leaves the bytes before i already written to out.
    if (hi < 0 || lo < 0) return fail("not a hex digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail("odd number of hex digits");
  std::vector<std::uint8_t> out(text.size() / 2);
  QV_TRY(from_hex_into(text, out));
  return out;
}

std::string to_base32(ByteSpan bytes) {
  std::string out;
  // Rounds up to whole symbols: 32 bytes are 256 bits, and (256 + 4) / 5 gives 52.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Bits already written fall off the top in time; at most 4 + 8 = 12 are waiting, so none of
    // those is lost.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(base32_symbols[(buffer >> bits) & 31]);
    }
  }
  // One to four bits left over get zeros on their right: the byte 0xff gives 31 ('7'), then 7 << 2
  // = 28 ('4').
  if (bits > 0) out.push_back(base32_symbols[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::vector<std::uint8_t>> from_base32(std::string_view text) {
  // Lengths 1, 3 and 6 (mod 8) leave five or more bits over, so no byte
  // string is written that way.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return fail("a base32 text cannot have that length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return fail("not a base32 symbol");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Without this "75" would decode to 0xff just as "74" does.
  if ((buffer & ((1u << bits) - 1)) != 0) return fail("the last base32 symbol has bits set beyond the data");
  return out;
}

}  // namespace quorvel::crypto
