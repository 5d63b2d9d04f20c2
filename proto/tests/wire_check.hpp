#pragma once
// Hex texts and round-trip checks for the catalogue tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/body.hpp"

namespace quorvel::proto::testing {

using Bytes = std::vector<std::uint8_t>;

// "02 50 50" or "025050"; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Not inlined: g++ 12 warns wrongly about the bounds of inlined inserts.
[[gnu::noinline]] inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

[[gnu::noinline]] inline Bytes text_bytes(std::string_view s) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Encodes to `expected` and decodes back from it to an equal value.
template <class T>
void expect_wire(const T& value, const Bytes& expected) {
  EXPECT_EQ(to_hex(encode_body(value)), to_hex(expected));
  auto back = decode_body<T>(expected);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == value);
}

// Encoding is deterministic and decoding what was encoded gives the value.
template <class T>
void expect_round_trip(const T& value) {
  auto once = encode_body(value);
  EXPECT_EQ(once, encode_body(value));
  auto back = decode_body<T>(once);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == value);
  EXPECT_EQ(encode_body(*back), once);
}

template <class T>
void expect_decode_error(const Bytes& bytes, DecodeErrorKind kind) {
  auto r = decode_body<T>(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind);
}

}  // namespace quorvel::proto::testing
