#pragma once
// Helpers for the message tables: hex texts for expected bytes, and checks
// that a value and its bytes agree in both directions.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/body.hpp"

namespace quorvel::proto::testing_wire {

using Bytes = std::vector<std::uint8_t>;

// "04 0E 05" -> {0x04, 0x0E, 0x05}; blanks anywhere are ignored.
inline Bytes hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  int high = -1;
  for (char c : text) {
    int d = digit(c);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text_bytes(std::string_view s) {
  Bytes out;
  out.reserve(s.size() + 1);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

inline std::string show(const Bytes& b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// The value encodes to exactly `bytes`, twice the same, and `bytes` decode to
// the value again (also with unrelated bytes after them).
template <class T>
void expect_wire(const T& value, const Bytes& bytes) {
  auto first = encode_body(value);
  EXPECT_EQ(show(first), show(bytes));
  EXPECT_EQ(encode_body(value), first);
  auto back = decode_body<T>(bytes);
  ASSERT_TRUE(back.has_value()) << "decoding " << show(bytes) << ": " << back.error().text();
  EXPECT_TRUE(*back == value) << "decoding " << show(bytes);
  Bytes longer = bytes;
  longer.push_back(0xEE);
  auto again = decode_body<T>(longer);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == value);
}

// decode(encode(value)) == value and encoding is deterministic.
template <class T>
void expect_round_trip(const T& value) {
  auto bytes = encode_body(value);
  EXPECT_EQ(encode_body(value), bytes);
  auto back = decode_body<T>(bytes);
  ASSERT_TRUE(back.has_value()) << "decoding " << show(bytes) << ": " << back.error().text();
  EXPECT_TRUE(*back == value) << "decoding " << show(bytes);
  EXPECT_EQ(encode_body(*back), bytes);
}

template <class T>
void expect_decode_error(const Bytes& bytes, DecodeErrorKind kind) {
  auto d = decode_body<T>(bytes);
  ASSERT_FALSE(d.has_value()) << "decoding " << show(bytes) << " should fail";
  EXPECT_EQ(d.error().kind, kind) << "decoding " << show(bytes) << ": " << d.error().text();
}

}  // namespace quorvel::proto::testing_wire
