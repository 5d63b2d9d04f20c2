#include "crypto/endpoint_id.hpp"

#include "crypto/encoding.hpp"

namespace quorvel::crypto {
namespace {

// Length in bytes of the Unicode White_Space character that starts (or, with
// at_end, ends) text, 0 when there is none. UTF-8 forms of U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t white_space_bytes(std::string_view text, bool at_end) {
  auto is_ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  if (text.empty()) return 0;
  const unsigned char edge = static_cast<unsigned char>(at_end ? text.back() : text.front());
  if (is_ascii_space(edge)) return 1;
  auto matches = [&](std::string_view seq) {
    return at_end ? text.ends_with(seq) : text.starts_with(seq);
  };
  static constexpr std::string_view two_byte[] = {"\xC2\x85", "\xC2\xA0"};
  for (auto s : two_byte)
    if (matches(s)) return 2;
  static constexpr std::string_view three_byte[] = {
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto s : three_byte)
    if (matches(s)) return 3;
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_bytes(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_bytes(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace

std::string format_endpoint_id(const EndpointId& id) { return to_hex(id); }

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return fail("empty endpoint id");
  auto invalid = [&](std::string_view reason) {
    return fail("invalid endpoint id " + std::string(text) + ": " + std::string(reason));
  };
  EndpointId id;
  if (text.size() == 64) {
    // Ids are written in lower case; an upper-case hex text is not one of ours.
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid("the hex text does not decode");
    if (!from_hex_into(text, id)) return invalid("the hex text does not decode");
  } else {
    if (text.size() != 52) return invalid("wrong length; expected 64 hex digits or 52 base32 symbols");
    auto bytes = from_base32(text);
    if (!bytes) return invalid("the base32 text does not decode");
    std::copy(bytes->begin(), bytes->end(), id.begin());
  }
  if (!is_valid_public_key(id)) return invalid("the data is not a valid public key");
  return id;
}

}  // namespace quorvel::crypto
