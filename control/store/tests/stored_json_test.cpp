// The JSON texts the store keeps: the e-mail and website settings and a
// network's DNS settings, read by one set of rules.
#include <gtest/gtest.h>

#include "control/store/dns_json.hpp"
#include "control/store/settings_json.hpp"
#include "proto/diag.hpp"

namespace quorvel::store {
namespace {

// Balanced brackets, one inside the other: a depth of 3 gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Unknown members are skipped whatever they hold, while known ones are strict about type, range
// and repetition. The outer object counts as a level of its own: with 126 arrays inside it the
// text is 127 levels deep and reads, with 127 arrays it is 128 deep and is refused.
TEST(EmailConfigJson, ReadingRules) {
  // The expected messages stop before the column number, since only their beginning is compared.
  const struct {
    const char* what;
    std::string text;
    std::string error;  // "" reads; else the start of the message
  } cases[] = {
      {"only allow and open", R"({"allow":[],"open":true})", ""},
      {"an unknown member holding an object", R"({"allow":[],"open":true,"extra":{"a":[1,{"b":null}]}})", ""},
      {"open twice", R"({"allow":[],"open":true,"open":false})", "duplicate field `open` at line 1 column"},
      {"no allow", R"({"smtp":null,"open":true})", "missing field `allow` at line 1 column"},
      {"smtp lacking from", R"({"smtp":{"host":"h","port":25,"user":"u","password":"p"},"allow":[],"open":false})",
       "missing field `from`"},
      {"port 70000",
       R"({"smtp":{"host":"h","port":70000,"user":"u","password":"p","from":"f"},"allow":[],"open":false})",
       "invalid value: integer `70000`"},
      {"negative port",
       R"({"smtp":{"host":"h","port":-1,"user":"u","password":"p","from":"f"},"allow":[],"open":false})",
       "invalid value: integer `-1`"},
      {"fractional port",
       R"({"smtp":{"host":"h","port":2.5,"user":"u","password":"p","from":"f"},"allow":[],"open":false})",
       "invalid type: floating point"},
      {"open as a text", R"({"allow":[],"open":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"allow as null", R"({"allow":null,"open":true})", "invalid type: null"},
      {"a second record", R"({"allow":[],"open":true} {"allow":[],"open":true})",
       "trailing characters at line 1 column"},
      {"trailing blanks", "{\"allow\":[],\"open\":true} \n\t", ""},
      {"127 levels", R"({"allow":[],"open":true,"x":)" + nested_arrays(126) + "}", ""},
      {"128 levels", R"({"allow":[],"open":true,"x":)" + nested_arrays(127) + "}", "recursion limit exceeded"},
      {"no object", "[]", "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    auto r = email_config_from_json(c.text);
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      // Stops the test when the text was read after all, because the next line needs an error to
      // look at.
      ASSERT_FALSE(r) << c.what;
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.what << ": " << r.error().text();
    }
  }
  // Leaving out `smtp` is allowed and gives an empty optional, whereas `allow` has to be there
  // even when it is empty.
  auto minimal = email_config_from_json(R"({"allow":[],"open":true})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (EmailConfig{std::nullopt, {}, true}));
  auto with_port = email_config_from_json(
      R"({"smtp":{"host":"h","port":587,"user":"u","password":"p","from":"f"},"allow":["a.org"],"open":false})");
  // The check below reaches through the optional `smtp` of this result, so a failed read must end
  // the test here.
  ASSERT_TRUE(with_port) << with_port.error().text();
  EXPECT_EQ(with_port->smtp->port, 587);
}

// The order of members in the text is part of the contract, as is the missing blank after commas
// and colons. Mail settings that are not set are written as null and not left out.
TEST(EmailConfigJson, WrittenCompactInDeclaredOrder) {
  EXPECT_EQ(email_config_to_json({std::nullopt, {"a.org"}, false}), R"({"smtp":null,"allow":["a.org"],"open":false})");
  const EmailConfig full{Smtp{"mail.lan", 587, "u", "p", "f@a.org"}, {"x@a.org"}, true};
  const std::string text = email_config_to_json(full);
  EXPECT_EQ(text,
            R"({"smtp":{"host":"mail.lan","port":587,"user":"u","password":"p","from":"f@a.org"},)"
            R"("allow":["x@a.org"],"open":true})");
  // Reading the writer's text must give back an equal record, so a field added to one side only
  // shows up here once `full` sets it.
  EXPECT_EQ(email_config_from_json(text), Result<EmailConfig>(full));
}

// Neither member has a default: a website without its key is an error and not a record with an
// empty key.
TEST(WebsiteJson, BothMembersRequired) {
  const Website w{"https://console.lan", "abc"};
  EXPECT_EQ(website_to_json(w), R"({"address":"https://console.lan","key":"abc"})");
  EXPECT_EQ(website_from_json(website_to_json(w)), Result<Website>(w));
  auto missing = website_from_json(R"({"address":"https://console.lan"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("missing field `key`", 0), 0u);
}

// `more` is read leniently: a number, or a member of the wrong type inside it, does not fail the
// text. Having it twice is still an error. `servers` and `records` are strict: each entry has to
// be an object with exactly one known variant, and its addresses have to parse, the port of a
// server included.
TEST(DnsSettingsJson, ReadingRules) {
  namespace dns = proto::dns;
  // The row whose name spans two variants holds a piece of the list of allowed names. It shows
  // that a name has to equal one variant and is not merely searched for in that list.
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty object", "{}", ""},
      {"more is null", R"({"more":null})", ""},
      {"more is a number before servers", R"({"more":5,"servers":[{"Plain":"1.1.1.1:53"}]})", ""},
      {"more with a member of the wrong type", R"({"more":{"known":"yes"}})", ""},
      {"a behind entry of two texts", R"({"more":{"known":true,"behind":[["a","b"]]}})", ""},
      {"more twice", R"({"more":{},"more":{}})", "duplicate field `more`"},
      {"unknown server variant", R"({"servers":[{"Quic":"1.1.1.1:53"}]})",
       "unknown variant `Quic`, expected one of `Plain`, `Tls`, `Https`"},
      {"a name spanning two variants", R"({"servers":[{"Plain`, `Tls":{"host":"h","at":"1.1.1.1:853"}}]})",
       "unknown variant"},
      {"tls without at", R"({"servers":[{"Tls":{"host":"dns.lan"}}]})", "missing field `at`"},
      {"a variant as a bare text", R"({"servers":["Plain"]})", "invalid type: unit variant"},
      {"two members in a variant", R"({"servers":[{"Plain":"1.1.1.1:53","Tls":{}}]})", "invalid type: map"},
      {"bad socket address", R"({"servers":[{"Plain":"1.1.1.1"}]})", "invalid socket address syntax"},
      {"bad target address", R"({"records":[{"name":"n","to":{"Address":"10.0.0"}}]})", "invalid IP address syntax"},
      {"unknown target", R"({"records":[{"name":"n","to":{"Host":"x"}}]})",
       "unknown variant `Host`, expected one of `Address`, `Machine`, `Behind`"},
      {"servers of the wrong type", R"({"servers":{}})", "invalid type: map"},
      {"trailing characters", "{}x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = dns_settings_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      // As with the e-mail settings, the test must end here before error() is asked of a good
      // result.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.what << ": " << r.error().text();
    }
  }
  // Skipping `more` must consume exactly its value, so that the `servers` member behind it is
  // still read.
  auto skipped = dns_settings_from_json(R"({"more":5,"servers":[{"Plain":"1.1.1.1:53"}]})");
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->servers.size(), 1u);
  EXPECT_TRUE(skipped->older.value);  // `more` at its defaults says nothing
  // `known` and `only_listed` are well formed here, but the entry of two texts in `behind` is not.
  // One bad member drops its neighbours too, so `only_listed` stays false although the text says
  // true.
  auto two_texts = dns_settings_from_json(R"({"more":{"known":true,"only_listed":true,"behind":[["a","b"]]}})");
  ASSERT_TRUE(two_texts);
  EXPECT_FALSE(two_texts->only_listed);  // the whole `more` was skipped
}

TEST(DnsSettingsJson, TheWritersOutputReadsBack) {
  namespace dns = proto::dns;
  // The settings use each kind of server and each kind of record target at least once, so the
  // round trip passes through all their variants.
  dns::DnsSettings s;
  // The parse results are dereferenced unchecked, so these literals have to be valid. An IPv6
  // address needs its brackets to be told apart from the port.
  s.servers = {dns::upstream::Plain{*proto::SocketAddr::parse("10.0.0.53:5353")},
               dns::upstream::Tls{"dns.lan", *proto::SocketAddr::parse("10.0.0.1:853")},
               dns::upstream::Https{"doh.lan", "/dns-query", *proto::SocketAddr::parse("[fd00::1]:443")}};
  s.domains = {{"office", {dns::upstream::Plain{*proto::SocketAddr::parse("10.1.0.1:53")}}}};
  s.search = {"corp"};
  s.records = {{"nas", dns::target::Machine{"box"}},
               {"printer", dns::target::Behind{"box", "printer.lan"}},
               {"gw", dns::target::Address{*proto::IpAddr::parse("10.0.0.1")}}};
  s.encrypted = true;
  s.lists = {"https://lists.lan/ads"};
  s.allowed = {"good.lan"};
  s.only_listed = true;
  s.domain = "home";
  s.old_domains = {{"old", 5}};
  // The comparison goes through the wire form because that form may not keep a value exactly as it
  // was set. The JSON has to lose or change the same things and no others.
  const std::string text = dns_settings_to_json(s);
  auto back = dns_settings_from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  // The same as the settings' own wire form gives back.
  const dns::DnsSettings expected = dns::from_wire_form(dns::to_wire_form(s));
  // The two texts are compared first, so that a failure prints both settings in full.
  EXPECT_EQ(proto::diag_text(*back), proto::diag_text(expected));
  EXPECT_EQ(*back, expected);
  // No value set above contains a blank, so a blank found here could only come from the writer.
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact

  // The flag has to survive although nothing else is set, which is the case where the text has the
  // least to carry it.
  dns::DnsSettings older;
  older.older.value = true;
  auto older_back = dns_settings_from_json(dns_settings_to_json(older));
  ASSERT_TRUE(older_back);
  EXPECT_TRUE(older_back->older.value);
}

}  // namespace
}  // namespace quorvel::store
