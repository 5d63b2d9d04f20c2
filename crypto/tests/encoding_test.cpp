/*
 * Pins down the hex and base32 codecs with fixed texts and round trips, then the endpoint id
 * parser that accepts both notations. The codec tests cover refused texts as well as accepted
 * ones. The id tests start from one known public key and derive their base32 inputs with
 * to_base32.
 */
#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "crypto/endpoint_id.hpp"

namespace quorvel::crypto {
namespace {

TEST(Encoding, HexWritesLowerCaseAndReadsEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "009fabff");
  EXPECT_EQ(*from_hex("009FabFF"), bytes);
  EXPECT_EQ(*from_hex(""), std::vector<std::uint8_t>{});
  // "0g" and "zz" have an even length, so only the symbol check can refuse them; the other three
  // have an odd length.
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 00"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

// RFC 4648 section 10, in lower case and without padding.
TEST(Encoding, Base32KnownTexts) {
  // A symbol carries five bits. "f" is 01100110, which splits into 01100 (m) and 110 plus two zero
  // bits, 11000 (y).
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "my"},          {"fo", "mzxq"},          {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (auto [plain, text] : cases) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(to_base32(bytes), text);
    EXPECT_EQ(*from_base32(text), bytes) << text;
    std::string upper(text);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*from_base32(upper), bytes) << upper;
  }
}

// Spare bits must be zero, or several texts would stand for the same bytes: "mz" ends in 11001,
// which is "f" followed by 01 instead of 00.
TEST(Encoding, Base32RefusesImpossibleTexts) {
  for (std::string_view bad : {
           "mz",          // "f" with a set bit after its 8 bits
           "mzxr",        // "fo" likewise
           "mzxw6yr",     // "foob" likewise
           "m", "mzx", "mzxw6y",  // lengths that no byte string gives
           "my======",    // padding
           "m1", "my!",   // symbols outside the alphabet
       })
    EXPECT_FALSE(from_base32(bad)) << bad;
}

TEST(Encoding, RandomBytesRoundTrip) {
  std::vector<std::uint8_t> bytes;
  // The buffer grows after the checks, so the first pass covers empty input and the last 69 bytes.
  for (int size = 0; size < 70; ++size) {
    EXPECT_EQ(*from_base32(to_base32(bytes)), bytes);
    EXPECT_EQ(*from_hex(to_hex(bytes)), bytes);
    bytes.push_back(static_cast<std::uint8_t>(size * 37 + 11));
  }
}

// The public key of RFC 8032's first vector.
constexpr std::string_view id_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(EndpointIdText, AcceptedForms) {
  const EndpointId id = *parse_endpoint_id(id_hex);
  EXPECT_EQ(format_endpoint_id(id), id_hex);
  // 256 bits need 52 symbols, since 51 hold only 255.
  const std::string b32 = to_base32(id);
  ASSERT_EQ(b32.size(), 52u);
  std::string b32_upper = b32;
  for (auto& c : b32_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // White space around an id is trimmed, including the UTF-8 forms of U+00A0 and U+3000.
  for (const std::string& text : {std::string(id_hex), "  " + std::string(id_hex) + "\n", b32, b32_upper,
                                  "\xC2\xA0" + b32 + "\xE3\x80\x80\t"}) {
    auto parsed = parse_endpoint_id(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, id);
  }
}

TEST(EndpointIdText, RefusedForms) {
  EXPECT_EQ(parse_endpoint_id("").error().text(), "empty endpoint id");
  EXPECT_EQ(parse_endpoint_id(" \t\n ").error().text(), "empty endpoint id");
  std::string upper(id_hex);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const EndpointId id = *parse_endpoint_id(id_hex);
  // Upper-case hex is refused here although from_hex reads it; base32 ids may have either case.
  const std::string bad[] = {
      upper,
      std::string(id_hex.substr(1)),
      std::string(id_hex) + "0",
      to_base32(id) + "====",
      to_base32(id).substr(0, 51),
      // Not a point of the curve (y above the field prime).
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // A point of small order.
      "0100000000000000000000000000000000000000000000000000000000000000",
  };
  for (const auto& text : bad) {
    // The added spaces must not show up in the error, which quotes the trimmed text.
    auto parsed = parse_endpoint_id(" " + text + " ");
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text().rfind("invalid endpoint id " + text + ": ", 0), 0u) << parsed.error().text();
  }
}

}  // namespace
}  // namespace quorvel::crypto
