/*
 * Checks how memberships, device addresses and crash reports are read from TOML, and the exact
 * words used when that fails. Text goes through parse_toml_document first, which rejects bad
 * syntax and numbers too large to hold, and the parsed value then goes to a record reader, which
 * checks fields and types. A record may be a table with named keys or an array in field order.
 * Most errors carry a key path and a position, so the literals in these tests are sensitive to
 * every space.
 */
#include "proto/toml_records.hpp"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

// Errors of the parser and of the record reader come back through the same Result, so a caller
// cannot tell from the type which step failed.
Result<Membership> membership(std::string_view text) {
  auto doc = parse_toml_document(text);
  if (!doc) return fail(doc.error());
  return membership_from_toml(*doc);
}

// The array in `value = [...]`, or the inline table in `value = {...}`.
template <class F>
auto read_value(std::string_view text, F reader) {
  // The text must parse and have a `value` key, because both are dereferenced below. The check is
  // an EXPECT because an ASSERT returns without a value and cannot be used in a function that
  // gives one back. The document is destroyed on return, so the reader's result must own its data.
  auto doc = parse_toml_document(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return reader(*doc->get("value"));
}

TEST(TomlRecords, MembershipDefaults) {
  auto m = membership("control = \"c\"\nnetwork = \"n\"\nname = \"laptop\"\n");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  Membership want;
  want.control = "c";
  want.network = "n";
  want.name = "laptop";
  EXPECT_EQ(*m, want);
  // In array form the fields go by position: control, network, name. An array that stops there is
  // accepted, and the remaining fields keep the same defaults as in the table form.
  auto positional = read_value("value = [\"c\", \"n\", \"laptop\"]", membership_from_toml);
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, want);

  // Keys are case-sensitive, so `Control` is an unknown key and is skipped like `extra`, however
  // deeply that one nests. The [control_addrs] header has to come last, since any key after it
  // would belong to that table.
  auto full = membership(R"(
control = "c"
network = "n"
name = "laptop"
relays = ["https://r1/"]
fallback = ["https://f/"]
own_routes = true
Control = "skipped"
extra = { nested = [[1, 2], { deep = "x" }] }
[control_addrs]
relays = ["https://r2/"]
direct = ["10.0.0.1:7000"]
)");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  // The two `relays` lists are separate: this is the top-level one, not the one under
  // [control_addrs].
  EXPECT_EQ(full->relays, std::vector<std::string>{"https://r1/"});
  EXPECT_EQ(full->control_addrs.direct, std::vector<std::string>{"10.0.0.1:7000"});
  EXPECT_TRUE(full->own_routes);
}

TEST(TomlRecords, ErrorTexts) {
  // Positions count from 1 and point at the value, not the key: in `own_routes = 1` the value is
  // at column 14. A wrong list element is reported at its own column under the key of the list,
  // without an index. A field missing from the outer record has no position, while one missing
  // from a nested record is reported at that record. A date in place of a record counts as a
  // record without the expected fields.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Control = \"c\"\nnetwork = \"n\"\nname = \"x\"", "missing field `control`"},
      {"control = \"c\"\nname = \"x\"", "missing field `network`"},
      {"control = \"c\"\nnetwork = \"n\"\nname = \"x\"\nown_routes = 1",
       "key `own_routes` at line 4, column 14: invalid type: integer `1`, expected a boolean"},
      {"control = \"c\"\nnetwork = \"n\"\nname = \"x\"\nrelays = \"one\"",
       "key `relays` at line 4, column 10: invalid type: string \"one\", expected a sequence"},
      {"control = \"c\"\nnetwork = \"n\"\nname = \"x\"\nrelays = [\"a\", 2]",
       "key `relays` at line 4, column 16: invalid type: integer `2`, expected a string"},
      {"control = \"c\"\nnetwork = \"n\"\nname = \"x\"\ncontrol_addrs = {}",
       "key `control_addrs` at line 4, column 17: missing field `relays`"},
      {"control = \"c\"\nnetwork = \"n\"\nname = \"x\"\ncontrol_addrs = []",
       "key `control_addrs` at line 4, column 17: invalid length 0, expected struct DeviceAddrs with 2 elements"},
      {"control = \"c\"\nnetwork = \"n\"\nname = \"x\"\ncontrol_addrs = 1979-05-27T07:32:00Z",
       "key `control_addrs` at line 4, column 17: missing field `relays`"},
      {"control = \"c\"\nnetwork = \"n\"\nname = \"x\"\ncontrol_addrs = { relays = [], direct = [true] }",
       "key `control_addrs.direct` at line 4, column 42: invalid type: boolean `true`, expected a string"},
      {"control = 5\nnetwork = \"n\"\nname = \"x\"",
       "key `control` at line 1, column 11: invalid type: integer `5`, expected a string"},
      {"control = \"a\\\"b\"\nnetwork = [1.0]\nname = \"x\"",
       "key `network` at line 2, column 11: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = membership(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().text(), c.error);
  }
  // The reader gets the value itself here, not the table around it, so the message has no key or
  // position in front.
  auto not_a_record = read_value("value = \"x\"", membership_from_toml);
  ASSERT_FALSE(not_a_record.has_value());
  EXPECT_EQ(not_a_record.error().text(), "invalid type: string \"x\", expected struct Membership");
  auto addrs = read_value("value = [[], []]", device_addrs_from_toml);
  ASSERT_TRUE(addrs.has_value());
  EXPECT_EQ(*addrs, DeviceAddrs{});
}

constexpr const char* crash_text = R"(
program = "quorveld"
version = "1.2.0"
build = 314
os = "linux"
os_version = "12"
arch = "x86_64"
thread = "main"
at = 1700000000
message = "boom"
location = "a.cpp:1"
stack = ["f", "g"]
log = "..."
)";

TEST(TomlRecords, Crash) {
  auto doc = parse_toml_document(crash_text);
  ASSERT_TRUE(doc.has_value());
  auto c = crash_from_toml(*doc);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->build, 314u);
  EXPECT_FALSE(c->gpu.has_value());
  EXPECT_FALSE(c->doing.has_value());
  EXPECT_EQ(c->stack, (std::vector<std::string>{"f", "g"}));

  // Two things are now wrong, and the bad type is reported ahead of the missing field. Once
  // `build` is a number again, the missing `at` comes to light.
  doc->erase("at");
  doc->insert_or_assign("build", "not a number");
  c = crash_from_toml(*doc);
  ASSERT_FALSE(c.has_value());
  // Eleven characters cover just the words naming the key, so the rest of the message is left open
  // for a value that was inserted by hand and not read from text.
  EXPECT_EQ(c.error().message().substr(0, 11), "key `build`");

  doc->insert_or_assign("build", 7);
  c = crash_from_toml(*doc);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "missing field `at`");

  // A negative integer has the right type but an invalid value, whereas 2.0 has the wrong type
  // although it is whole. Hexadecimal is accepted, and 9223372036854775807 is the largest signed
  // 64-bit integer.
  struct Number {
    const char* build;
    const char* error;
  } numbers[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"2.0", "invalid type: floating point `2.0`, expected u64"},
      {"0x10", nullptr},
      {"9223372036854775807", nullptr},
  };
  for (const auto& n : numbers) {
    std::string text = std::string(crash_text) + "";
    auto pos = text.find("build = 314");
    // Eleven is the length of `build = 314`, so the whole assignment is replaced and the line
    // break after it stays.
    text.replace(pos, 11, std::string("build = ") + n.build);
    doc = parse_toml_document(text);
    ASSERT_TRUE(doc.has_value()) << n.build;
    c = crash_from_toml(*doc);
    if (n.error) {
      ASSERT_FALSE(c.has_value()) << n.build;
      // Only the ending is compared, because the key and position come before it.
      EXPECT_TRUE(c.error().text().ends_with(n.error)) << c.error().text();
    } else {
      EXPECT_TRUE(c.has_value()) << n.build;
    }
  }
}

TEST(TomlRecords, CrashPositional) {
  // Twelve values stop short of `stack` and `log`, which have no default, so the array is refused.
  // Unlike in the table form, the optional `gpu` and `doing` cannot be skipped here: they hold the
  // seventh and eighth places.
  std::string twelve =
      "value = [\"p\", \"v\", 1, \"os\", \"12\", \"arch\", \"gpu\", \"doing\", \"t\", 5, \"m\", \"l\"]";
  auto c = read_value(twelve, crash_from_toml);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "invalid length 12, expected struct Crash with 14 elements");
  // The fifteenth value is one more than the record has fields, and it is ignored. Too few values
  // is an error, but too many is not.
  auto fifteen = read_value(
      "value = [\"p\", \"v\", 1, \"os\", \"12\", \"arch\", \"gpu\", \"doing\", \"t\", 5, \"m\", \"l\", [], \"log\", "
      "99]",
      crash_from_toml);
  ASSERT_TRUE(fifteen.has_value()) << fifteen.error().text();
  EXPECT_EQ(fifteen->gpu, "gpu");
  EXPECT_EQ(fifteen->log, "log");
}

TEST(TomlRecords, ParserErrorsCarryTheirPosition) {
  // A repeated key is an error of the parser, so no record reader is involved. Only the line is
  // checked, which leaves the parser's wording free.
  auto doc = parse_toml_document("a = 1\na = 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().text().find("line 2"), std::string::npos) << doc.error().text();
}

// Integers beyond signed 64 bits, in every notation: a u64 field takes what
// unsigned 64 bits hold and names the wider ones by their width.
TEST(TomlRecords, IntegersBeyondSigned64Bits) {
  // The limit is 18446744073709551615, which is 2^64 - 1, in decimal, hexadecimal, octal or
  // binary, with a plus sign or underscores. Wider integers are named i128 while they fit in
  // signed 128 bits, and u128 from 2^127 on.
  struct Case {
    const char* build;
    std::optional<std::uint64_t> taken;
    const char* error;  // the end of the read's error when not taken
  } cases[] = {
      {"18446744073709551615", 18446744073709551615u, nullptr},
      {"+18446744073709551615", 18446744073709551615u, nullptr},
      {"18_446_744_073_709_551_615", 18446744073709551615u, nullptr},
      {"0xFFFFFFFFFFFFFFFF", 18446744073709551615u, nullptr},
      {"0o1777777777777777777777", 18446744073709551615u, nullptr},
      {"0b1111111111111111111111111111111111111111111111111111111111111111", 18446744073709551615u, nullptr},
      {"9223372036854775808", 9223372036854775808u, nullptr},
      {"18446744073709551616", std::nullopt, "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"-9223372036854775809", std::nullopt, "invalid type: integer `-9223372036854775809` as i128, expected u64"},
      {"170141183460469231731687303715884105728", std::nullopt,
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64"},
  };
  for (const auto& c : cases) {
    // Text after the number on its line, and lines after it, still read.
    const std::string text = std::string("program = \"p\"\nversion = \"v\"\nbuild = ") + c.build +
                             "  # build\nos = \"linux\"\nos_version = \"12\"\narch = \"x86_64\"\nthread = \"main\"\n"
                             "at = 5\nmessage = \"m\"\nlocation = \"l\"\nstack = [\"f\"]\nlog = \"\"\n";
    auto doc = parse_toml_document(text);
    ASSERT_TRUE(doc.has_value()) << c.build << ": " << doc.error().text();
    auto crash = crash_from_toml(*doc);
    if (c.taken) {
      ASSERT_TRUE(crash.has_value()) << c.build << ": " << crash.error().text();
      EXPECT_EQ(crash->build, *c.taken) << c.build;
      EXPECT_EQ(crash->os, "linux");
    } else {
      ASSERT_FALSE(crash.has_value()) << c.build;
      // `build = ` takes eight columns, so the number starts at column 9, on the third line of the
      // text.
      EXPECT_EQ(crash.error().text(), std::string("key `build` at line 3, column 9: ") + c.error) << c.build;
    }
  }
  // Positions after a wide number on the same line do not move.
  const auto after =
      read_value("value = { relays = [18446744073709551617], direct = [\"\xc3\xa9\", 18446744073709551616] }",
                 device_addrs_from_toml);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(
      after.error().text(),
      "key `direct` at line 1, column 59: invalid type: integer `18446744073709551616` as i128, expected a string");

  // Elsewhere a wide number is of the wrong type like any integer, and under a
  // key that no record names it is skipped, unless 128 bits do not hold it.
  auto named = membership("control = 18446744073709551615\nnetwork = \"n\"\nname = \"x\"\n");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().text(), "key `control` at line 1, column 11: invalid type: integer `18446744073709551615`, "
                                  "expected a string");
  auto skipped = membership(
      "control = \"c\"\nnetwork = \"n\"\nname = \"x\"\nextra = [-170141183460469231731687303715884105728]\n");
  EXPECT_TRUE(skipped.has_value()) << skipped.error().text();
  // These are 2^128 in decimal, one below the lowest signed 128-bit integer, and 2^128 in
  // hexadecimal. They fail in the parser, so an unknown key gives no protection as it does for
  // narrower numbers.
  for (const char* too_wide : {"340282366920938463463374607431768211456", "-170141183460469231731687303715884105729",
                               "0x1_0000_0000_0000_0000_0000_0000_0000_0000"}) {
    auto overflowed = parse_toml_document(std::string("control = \"c\"\nextra = ") + too_wide + "\n");
    ASSERT_FALSE(overflowed.has_value()) << too_wide;
    // A result of 0 from rfind with start position 0 means that the text begins with these words.
    EXPECT_EQ(overflowed.error().text().rfind("integer number overflowed", 0), 0u) << overflowed.error().text();
  }
}

// A float beyond a 64-bit float fails the document in its own words,
// whatever its key; one too small to hold is zero, and the TOML words for
// infinity are floats like any other.
TEST(TomlRecords, AFloatBeyondA64BitFloatOverflows) {
  struct Float {
    const char* literal;
    const char* error;  // none: the document reads
  };
  // The position is just past the literal, not at its start: 1e400 fills columns 9 to 13 and is
  // reported at 14. 1.7976931348623157e308 is the largest finite 64-bit float, and the list
  // element ending in 59 is just too large to round down to it.
  const Float floats[] = {
      {"1e400", "floating-point number overflowed at line 2, column 14"},
      {"-1_000e400", "floating-point number overflowed at line 2, column 19"},
      {"[1.0, 1.7976931348623159e308]", "floating-point number overflowed at line 2, column 37"},
      {"1.7976931348623157e308", nullptr},
      {"1e-400", nullptr},
      {"-inf", nullptr},
  };
  for (const auto& f : floats) {
    auto doc = parse_toml_document(std::string("control = \"c\"\nextra = ") + f.literal + "\n");
    if (!f.error) {
      EXPECT_TRUE(doc.has_value()) << f.literal << ": " << doc.error().text();
      continue;
    }
    ASSERT_FALSE(doc.has_value()) << f.literal;
    EXPECT_EQ(doc.error().text(), f.error) << f.literal;
  }
}

}  // namespace
}  // namespace quorvel::proto
