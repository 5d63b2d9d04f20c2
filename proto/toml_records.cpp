#include "proto/toml_records.hpp"

#include "proto/toml_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include "proto/diag.hpp"

namespace quorvel::proto {

namespace {
using namespace toml_read;
}  // namespace

namespace toml_read {
// Which fields may be absent: from `defaults_from` on they take the value of
// a fresh record in both forms; optional fields before it only in a table.
template <class T>
struct Shape;
template <>
struct Shape<DeviceAddrs> {
  static constexpr std::size_t defaults_from = 2;
};
template <>
struct Shape<Membership> {
  static constexpr std::size_t defaults_from = 3;
};
template <>
struct Shape<Crash> {
  static constexpr std::size_t defaults_from = 14;
};

}  // namespace toml_read

Result<DeviceAddrs> device_addrs_from_toml(const toml::node& value) { return toml_read::read_top<DeviceAddrs>(value); }
Result<Membership> membership_from_toml(const toml::node& value) { return toml_read::read_top<Membership>(value); }
Result<Crash> crash_from_toml(const toml::node& value) { return toml_read::read_top<Crash>(value); }

namespace {

// The byte offset of a reader position (lines from 1, columns from 1 in code
// points, as the reader counts them); npos past the text.
std::size_t offset_of(std::string_view text, const toml::source_position& at) {
  std::size_t pos = 0;
  for (toml::source_index line = 1; line < at.line; ++line) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return pos;
    ++pos;
  }
  for (toml::source_index column = 1; column < at.column; ++column) {
    if (pos >= text.size()) return std::string_view::npos;
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

bool integer_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '+' || c == '-';
}

// The literal's value, or none when 128 bits do not hold it.
std::optional<BigInteger> read_literal(std::string_view literal) {
  BigInteger big;
  if (!literal.empty() && (literal.front() == '+' || literal.front() == '-')) {
    big.negative = literal.front() == '-';
    literal.remove_prefix(1);
  }
  unsigned base = 10;
  if (literal.size() > 2 && literal[0] == '0' && (literal[1] == 'x' || literal[1] == 'o' || literal[1] == 'b')) {
    base = literal[1] == 'x' ? 16 : literal[1] == 'o' ? 8 : 2;
    literal.remove_prefix(2);
  }
  const u128 limit = std::numeric_limits<u128>::max();
  for (char c : literal) {
    if (c == '_') continue;
    const int d =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    if (big.magnitude > (limit - static_cast<unsigned>(d)) / base) return std::nullopt;
    big.magnitude = big.magnitude * base + static_cast<unsigned>(d);
  }
  // Signed 128 bits reach down to -2^127; nothing below that holds it.
  if (big.negative && big.magnitude > i128_max + 1) return std::nullopt;
  return big;
}

// The same length as the literal it replaces (at least 20 characters, since
// it lies beyond signed 64 bits): a quoted sign and hex magnitude, padded.
std::string stand_in(const BigInteger& big, std::size_t length) {
  std::string hex;
  u128 m = big.magnitude;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<int>(m % 16)]);
    m /= 16;
  } while (m != 0);
  std::string out = "\"" + std::string(big.negative ? "-" : "") + hex + "\"";
  out.resize(std::max(out.size(), length), ' ');
  return out;
}

void mark_big_integers(toml::node& node, const std::vector<toml::source_position>& at) {
  if (auto* table = node.as_table()) {
    for (auto&& [key, value] : *table) mark_big_integers(value, at);
  } else if (auto* array = node.as_array()) {
    for (auto& value : *array) mark_big_integers(value, at);
  } else if (auto* s = node.as_string()) {
    for (const auto& p : at)
      if (s->source().begin == p) s->flags(s->flags() | big_integer_flag);
  }
}

// Whether the reader refused a float because a 64-bit float does not hold
// it: the reader names the literal (its underscores taken out) in quotes,
// and that literal, read again, comes out infinite. A literal too small to
// hold reads as zero, which the reader takes.
bool float_overflowed(std::string_view description) {
  if (!description.starts_with("Error while parsing floating-point:") ||
      description.find("could not be interpreted as a value") == std::string_view::npos)
    return false;
  const auto open = description.find('\'');
  const auto close = open == std::string_view::npos ? open : description.find('\'', open + 1);
  if (close == std::string_view::npos) return false;
  const std::string literal(description.substr(open + 1, close - open - 1));
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(literal.c_str(), &end);
  return end == literal.c_str() + literal.size() && errno == ERANGE && std::isinf(value);
}

}  // namespace

Result<toml::table> parse_toml_document(std::string_view text) {
  std::string patched(text);
  std::vector<toml::source_position> big;
  // Each pass moves past one literal beyond signed 64 bits; a document is
  // only so long.
  for (std::size_t pass = 0; pass <= patched.size(); ++pass) {
    try {
      auto table = toml::parse(patched);
      if (!big.empty()) mark_big_integers(table, big);
      return table;
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      if (float_overflowed(e.description()))
        return fail(fmt::format("floating-point number overflowed at line {}, column {}", at.line, at.column),
                    ErrorKind::invalid_data);
      const std::size_t end = e.description().find("is not representable in 64 bits") != std::string_view::npos
                                  ? offset_of(patched, at)
                                  : std::string_view::npos;
      std::size_t begin = end;
      while (begin != std::string_view::npos && begin > 0 && integer_char(patched[begin - 1])) --begin;
      if (end == std::string_view::npos || begin == end)
        return fail(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column),
                    ErrorKind::invalid_data);
      const auto value = read_literal(std::string_view(patched).substr(begin, end - begin));
      if (!value)
        return fail(fmt::format("integer number overflowed at line {}, column {}", at.line, at.column),
                    ErrorKind::invalid_data);
      toml::source_position start{at.line, static_cast<toml::source_index>(at.column - (end - begin))};
      // The literal is ASCII, so its code points are its bytes; the stand-in
      // is never longer, so every later position stays where it was.
      const std::string replacement = stand_in(*value, end - begin);
      if (replacement.size() != end - begin)
        return fail(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column),
                    ErrorKind::invalid_data);
      patched.replace(begin, end - begin, replacement);
      big.push_back(start);
    }
  }
  return fail("integer number overflowed", ErrorKind::invalid_data);
}

}  // namespace quorvel::proto
