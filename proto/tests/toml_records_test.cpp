#include "proto/toml_records.hpp"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

Result<Membership> membership(std::string_view text) {
  auto doc = parse_toml_document(text);
  if (!doc) return fail(doc.error());
  return membership_from_toml(*doc);
}

// The array in `value = [...]`, or the inline table in `value = {...}`.
template <class F>
auto read_value(std::string_view text, F reader) {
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
  auto positional = read_value("value = [\"c\", \"n\", \"laptop\"]", membership_from_toml);
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, want);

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
  EXPECT_EQ(full->relays, std::vector<std::string>{"https://r1/"});
  EXPECT_EQ(full->control_addrs.direct, std::vector<std::string>{"10.0.0.1:7000"});
  EXPECT_TRUE(full->own_routes);
}

TEST(TomlRecords, ErrorTexts) {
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
      {"control = 5\nnetwork = \"n\"\nname = \"x\"", "key `control` at line 1, column 11: invalid type: integer `5`, expected a string"},
      {"control = \"a\\\"b\"\nnetwork = [1.0]\nname = \"x\"",
       "key `network` at line 2, column 11: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = membership(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().text(), c.error);
  }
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

  doc->erase("at");
  doc->insert_or_assign("build", "not a number");
  c = crash_from_toml(*doc);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message().substr(0, 11), "key `build`");

  doc->insert_or_assign("build", 7);
  c = crash_from_toml(*doc);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "missing field `at`");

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
    text.replace(pos, 11, std::string("build = ") + n.build);
    doc = parse_toml_document(text);
    ASSERT_TRUE(doc.has_value()) << n.build;
    c = crash_from_toml(*doc);
    if (n.error) {
      ASSERT_FALSE(c.has_value()) << n.build;
      EXPECT_TRUE(c.error().text().ends_with(n.error)) << c.error().text();
    } else {
      EXPECT_TRUE(c.has_value()) << n.build;
    }
  }
}

TEST(TomlRecords, CrashPositional) {
  std::string twelve = "value = [\"p\", \"v\", 1, \"os\", \"12\", \"arch\", \"gpu\", \"doing\", \"t\", 5, \"m\", \"l\"]";
  auto c = read_value(twelve, crash_from_toml);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "invalid length 12, expected struct Crash with 14 elements");
  auto fifteen = read_value(
      "value = [\"p\", \"v\", 1, \"os\", \"12\", \"arch\", \"gpu\", \"doing\", \"t\", 5, \"m\", \"l\", [], \"log\", 99]",
      crash_from_toml);
  ASSERT_TRUE(fifteen.has_value()) << fifteen.error().text();
  EXPECT_EQ(fifteen->gpu, "gpu");
  EXPECT_EQ(fifteen->log, "log");
}

TEST(TomlRecords, ParserErrorsCarryTheirPosition) {
  auto doc = parse_toml_document("a = 1\na = 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().text().find("line 2"), std::string::npos) << doc.error().text();
  EXPECT_FALSE(parse_toml_document("build = 18446744073709551615").has_value());
}

}  // namespace
}  // namespace quorvel::proto
