#pragma once
// The primitive steps of the body encoding: a Writer that appends pieces to a
// growable buffer and a Reader that keeps one cursor over borrowed input. The
// generic codec (proto/body.hpp) builds every record from these steps; hand
// written codecs use them directly.
//
// Wire forms:
//   u8                 one raw byte
//   u16 / u32 / u64    unsigned LEB128, least significant group first, at most
//                      3 / 5 / 10 bytes; the last permitted byte may be at most
//                      3 / 15 / 1 (so it has no continuation bit)
//   i16 / i32 / i64    zigzag ((n << 1) ^ (n >> (width - 1))), then the unsigned
//                      varint of the same width
//   bool, option       one byte, 0 or 1
//   text, byte string  length (u64 varint), then the bytes
//
// Every failing step leaves the cursor after the bytes it looked at (a bad
// truth-value byte is consumed, a varint's bytes stay read); lenient trailing
// fields go on from there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/decode_error.hpp"

namespace quorvel::proto {

// Lists and byte strings never reserve more than this much memory up front,
// whatever count the input announces.
inline constexpr std::size_t max_list_reservation_bytes = 1'048'576;

// Pointers and lists nested inside each other, deeper than this, are refused
// (as UnknownVariant): only recursive types can nest that far, and without a
// bound a crafted body would exhaust the stack.
inline constexpr std::size_t max_nesting_depth = 128;

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

class Writer {
 public:
  Writer() = default;
  // Appends after the bytes already in `start` (a frame header, say).
  explicit Writer(std::vector<std::uint8_t> start) : buf_(std::move(start)) {}

  void write_u8(std::uint8_t b) { buf_.push_back(b); }
  void write_bool(bool b) { buf_.push_back(b ? 1 : 0); }
  void write_option_marker(bool present) { buf_.push_back(present ? 1 : 0); }

  // Shortest form always; the width limits only bind readers.
  void write_varint(std::uint64_t v) {
    if (v < 0x80) {
      buf_.push_back(static_cast<std::uint8_t>(v));
      return;
    }
    std::uint8_t tmp[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      tmp[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    tmp[n++] = static_cast<std::uint8_t>(v);
    buf_.insert(buf_.end(), tmp, tmp + n);
  }
  void write_varint_u16(std::uint16_t v) { write_varint(v); }
  void write_varint_u32(std::uint32_t v) { write_varint(v); }
  void write_varint_u64(std::uint64_t v) { write_varint(v); }

  void write_zigzag_i16(std::int16_t v) { write_varint(zigzag<std::uint16_t>(v)); }
  void write_zigzag_i32(std::int32_t v) { write_varint(zigzag<std::uint32_t>(v)); }
  void write_zigzag_i64(std::int64_t v) { write_varint(zigzag<std::uint64_t>(v)); }

  // Bytes as they are, no length (fixed-size arrays).
  void write_raw(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Length, then the bytes.
  void write_byte_string(std::span<const std::uint8_t> bytes) {
    write_varint(bytes.size());
    write_raw(bytes);
  }
  void write_text(std::string_view text) {
    write_varint(text.size());
    auto p = reinterpret_cast<const std::uint8_t*>(text.data());
    buf_.insert(buf_.end(), p, p + text.size());
  }

  std::size_t size() const noexcept { return buf_.size(); }
  const std::vector<std::uint8_t>& bytes() const& noexcept { return buf_; }
  std::vector<std::uint8_t> take() && noexcept { return std::move(buf_); }
  void reserve(std::size_t n) { buf_.reserve(n); }

  template <class U, class S>
  static constexpr U zigzag(S v) noexcept {
    constexpr int bits = sizeof(S) * 8;
    return static_cast<U>((static_cast<U>(v) << 1) ^ static_cast<U>(v >> (bits - 1)));
  }

 private:
  std::vector<std::uint8_t> buf_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) noexcept
      : pos_(input.data()), end_(input.data() + input.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  bool at_end() const noexcept { return pos_ == end_; }
  // The unread rest of the input.
  std::span<const std::uint8_t> rest() const noexcept { return {pos_, remaining()}; }

  Decoded<std::uint8_t> read_u8() noexcept {
    if (pos_ == end_) return decode_fail(DecodeErrorKind::EndOfInput);
    return *pos_++;
  }
  Decoded<bool> read_bool() noexcept {
    if (pos_ == end_) return decode_fail(DecodeErrorKind::EndOfInput);
    std::uint8_t b = *pos_++;
    if (b > 1) return decode_fail(DecodeErrorKind::BadBool);
    return b == 1;
  }
  // True when a value follows.
  Decoded<bool> read_option_marker() noexcept {
    if (pos_ == end_) return decode_fail(DecodeErrorKind::EndOfInput);
    std::uint8_t b = *pos_++;
    if (b > 1) return decode_fail(DecodeErrorKind::BadOption);
    return b == 1;
  }

  Decoded<std::uint16_t> read_varint_u16() noexcept { return read_varint<std::uint16_t, 3, 3>(); }
  // Also every variant index.
  Decoded<std::uint32_t> read_varint_u32() noexcept { return read_varint<std::uint32_t, 5, 15>(); }
  // Also every length and count.
  Decoded<std::uint64_t> read_varint_u64() noexcept { return read_varint<std::uint64_t, 10, 1>(); }

  Decoded<std::int16_t> read_zigzag_i16() noexcept { return unzig<std::int16_t>(read_varint_u16()); }
  Decoded<std::int32_t> read_zigzag_i32() noexcept { return unzig<std::int32_t>(read_varint_u32()); }
  Decoded<std::int64_t> read_zigzag_i64() noexcept { return unzig<std::int64_t>(read_varint_u64()); }

  // Exactly out.size() raw bytes. When fewer remain the cursor goes to the end.
  Decoded<void> read_raw(std::span<std::uint8_t> out) noexcept {
    if (remaining() < out.size()) {
      pos_ = end_;
      return decode_fail(DecodeErrorKind::EndOfInput);
    }
    if (!out.empty()) std::memcpy(out.data(), pos_, out.size());
    pos_ += out.size();
    return {};
  }
  Decoded<std::array<std::uint8_t, 32>> read_bytes32() noexcept {
    std::array<std::uint8_t, 32> a;
    if (auto d = read_raw(a); !d) return quorvel::unexpected<DecodeError>(d.error());
    return a;
  }

  // The bytes of a byte string whose length has been read. Only bytes the
  // input holds are ever allocated; a length past the end fails with the
  // cursor at the end (as reading byte by byte would).
  Decoded<std::vector<std::uint8_t>> read_byte_vec(std::uint64_t len) {
    if (remaining() < len) {
      pos_ = end_;
      return decode_fail(DecodeErrorKind::EndOfInput);
    }
    std::vector<std::uint8_t> out(pos_, pos_ + len);
    pos_ += len;
    return out;
  }
  // Length, then the bytes.
  Decoded<std::vector<std::uint8_t>> read_byte_string() {
    auto len = read_varint_u64();
    if (!len) return quorvel::unexpected<DecodeError>(len.error());
    return read_byte_vec(*len);
  }

  // A text checked in place, borrowed from the input. On a length past the
  // end or bad UTF-8 the cursor stays after the length.
  Decoded<std::string_view> read_text_view() noexcept {
    auto len = read_varint_u64();
    if (!len) return quorvel::unexpected<DecodeError>(len.error());
    if (remaining() < *len) return decode_fail(DecodeErrorKind::EndOfInput);
    if (!is_valid_utf8(pos_, *len)) return decode_fail(DecodeErrorKind::BadUtf8);
    std::string_view text(reinterpret_cast<const char*>(pos_), *len);
    pos_ += *len;
    return text;
  }
  // The same, copied once into storage of exactly its length.
  Decoded<std::string> read_text() {
    auto v = read_text_view();
    if (!v) return quorvel::unexpected<DecodeError>(v.error());
    return std::string(*v);
  }

  // How many elements a list of `count` elements of `element_bytes` each may
  // reserve before reading them: none when the count exceeds the input left,
  // otherwise the count, capped at 1 MiB of elements.
  std::size_t list_reservation(std::uint64_t count, std::size_t element_bytes) const noexcept {
    if (count > remaining()) return 0;
    std::size_t cap = max_list_reservation_bytes / (element_bytes ? element_bytes : 1);
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }

  // Brackets the reading of a list or a pointed-to value (see max_nesting_depth).
  Decoded<void> enter_nesting() noexcept {
    if (depth_ >= max_nesting_depth) return decode_fail(DecodeErrorKind::UnknownVariant);
    ++depth_;
    return {};
  }
  void leave_nesting() noexcept { --depth_; }

 private:
  template <class U, int L, unsigned M>
  Decoded<U> read_varint() noexcept {
    if (pos_ != end_ && *pos_ < 0x80) return static_cast<U>(*pos_++);
    U value = 0;
    for (int i = 0;; ++i) {
      if (pos_ == end_) return decode_fail(DecodeErrorKind::EndOfInput);
      std::uint8_t b = *pos_++;
      if (i == L - 1) {
        if (b > M) return decode_fail(DecodeErrorKind::BadVarint);
        return static_cast<U>(value | static_cast<U>(static_cast<U>(b) << (7 * (L - 1))));
      }
      value = static_cast<U>(value | static_cast<U>(static_cast<U>(b & 0x7F) << (7 * i)));
      if (!(b & 0x80)) return value;
    }
  }
  template <class S, class U>
  static Decoded<S> unzig(Decoded<U> u) noexcept {
    if (!u) return quorvel::unexpected<DecodeError>(u.error());
    U v = *u;
    return static_cast<S>(static_cast<U>((v >> 1) ^ static_cast<U>(~(v & 1) + 1)));
  }

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::size_t depth_ = 0;
};

}  // namespace quorvel::proto
