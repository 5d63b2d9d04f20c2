/*
 * Pins the text that people read or paste: shell command lines, UTC times, serial settings, build
 * numbers and permissions. Each test is a table of inputs and exact outputs, and needs no setup or
 * shared state.
 */
#include "proto/text_forms.hpp"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

// Words made of letters, digits and marks such as - / @ = % + , : . _ stay bare, and others are
// put in single quotes. A quote cannot be escaped inside single quotes, so it's closes them, adds
// \' and opens them again. Bytes outside ASCII are quoted but otherwise unchanged.
TEST(TextForms, ShellJoin) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::string line;
  } cases[] = {
      {{"ls", "-la", "/tmp/a b"}, "ls -la '/tmp/a b'"},
      {{"it's"}, "'it'\\''s'"},
      {{}, ""},
      {{""}, "''"},
      {{"", ""}, "'' ''"},
      {{"caf\xC3\xA9"}, "'caf\xC3\xA9'"},
      {{"me@host", "key=value", "50%", "a+b,c:d_e.f"}, "me@host key=value 50% a+b,c:d_e.f"},
      {{"$HOME", "a;b"}, "'$HOME' 'a;b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_join(c.words), c.line);
}

TEST(TextForms, UtcTimes) {
  // Milliseconds are cut off, not rounded: 86399999 is still 23:59:59 of the first day. The year
  // 2000 is a leap year because 400 divides it, and after 9999 the year simply grows to five
  // digits.
  struct Case {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {86'399'999, "1970-01-01 23:59:59"},
      {951'782'400'000, "2000-02-29 00:00:00"},
      {1'000, "1970-01-01 00:00:01"},
      {4'102'444'800'000, "2100-01-01 00:00:00"},
      {253'402'300'799'000, "9999-12-31 23:59:59"},
      {253'402'300'800'000, "10000-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_ms(c.ms), c.text);
}

TEST(TextForms, SerialSettings) {
  // The short form is data bits, parity letter and stop bits. Flow control is added only when
  // there is some.
  EXPECT_EQ(serial_settings_text(SerialSettings{115200, 8, Parity::None, 1, FlowControl::None}), "115200 8N1");
  EXPECT_EQ(serial_settings_text(SerialSettings{9600, 7, Parity::Even, 2, FlowControl::Software}), "9600 7E2 xonxoff");
  EXPECT_EQ(serial_settings_text(SerialSettings{57600, 8, Parity::Odd, 1, FlowControl::Hardware}), "57600 8O1 rtscts");
}

TEST(TextForms, BuildNumber) {
  // The build must close the text and be digits with at most a plus sign before them.
  // 18446744073709551615 is the largest 64-bit value, and one more gives no build at all, neither
  // wrapped nor clamped.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> build;
  } cases[] = {
      {"0.5.0-beta (build 314)", 314},
      {"1.0 (build +7)", 7},
      {"1.0 (build )", std::nullopt},
      {"1.0 (build 12) extra", std::nullopt},
      {"1.0 (build -3)", std::nullopt},
      {"1.0 (build +)", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0 (build 18446744073709551615)", 18446744073709551615u},
      {"1.0 (build 18446744073709551616)", std::nullopt},
      {"1.0 (build 1x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_number(c.text), c.build) << c.text;
}

TEST(TextForms, Permissions) {
  // Bits without a name are ignored, so 0x80 alone is "none" and does not spoil "all". The names
  // come in a fixed order, whatever order the flags were combined in.
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {Permissions::all, "all"},
      {Permissions::all | 0x80, "all"},
      {0, "none"},
      {0x80, "none"},
      {Permissions::usb | Permissions::exec, "exec,usb"},
      {Permissions::exec | Permissions::shell | Permissions::read, "exec,shell,read"},
  };
  // The cast makes a failure print a number, since a stream would write a std::uint8_t as a
  // character.
  for (const auto& [bits, text] : cases) EXPECT_EQ(permissions_text(Permissions{bits}), text) << int(bits);
}

}  // namespace
}  // namespace quorvel::proto
