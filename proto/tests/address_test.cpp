/*
 * Checks ports, subnets, the network map and DNS labels in their byte and text forms. Port ranges
 * read from bytes are repaired into a normal form, while typed ports and subnets are refused with
 * a message. Those messages are compared word for word, so rewording one breaks a test here. The
 * map tests share one sample map, and both byte offsets and expected names depend on its contents.
 */
#include "proto/address.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

// The text must be a valid address, because the parse result is dereferenced without a check.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

TEST(Ports, WireFormAndNormalisingReader) {
  // The count comes first, then both ends of a range as varints, even when they are equal: BB 03
  // is 59 + 3 * 128 = 443.
  expect_wire(Ports{{{80, 80}, {443, 443}}}, hex("02 50 50 BB 03 BB 03"));
  struct Case {
    const char* bytes;
    std::vector<PortRange> ranges;
  } cases[] = {
      {"02 BB 03 BB 03 50 50", {{80, 80}, {443, 443}}},
      {"01 00 00", {}},
      {"02 C0 3E A4 3F F2 3E A8 46", {{8000, 9000}}},  // (8000, 8100) and (8050, 9000)
      {"02 00 0A 05 03", {}},                          // (0, 10) and (5, 3) are dropped
      {"00", {}},
  };
  // Bad or unsorted ranges do not fail the read. They are dropped, sorted or merged, so equal sets
  // of ports compare equal afterwards.
  for (const auto& c : cases) {
    auto r = decode_body<Ports>(hex(c.bytes));
    ASSERT_TRUE(r.has_value()) << c.bytes;
    EXPECT_EQ(r->ranges, c.ranges) << c.bytes;
  }
}

TEST(Ports, HugeCountInShortInputFailsWithoutReserving) {
  // One whole range (1, 2) follows the count before the input ends, so the error comes from the
  // missing second range and not from the count itself.
  expect_decode_error<Ports>(hex("C0 84 3D 01 02"), DecodeErrorKind::EndOfInput);  // 1,000,000 ranges
  // Two bytes give 14 bits of a 16-bit port, which leaves two for the third byte; 04 would set bit
  // 16.
  expect_decode_error<Ports>(hex("01 50 FF FF 04"), DecodeErrorKind::BadVarint);  // third byte above 3
}

TEST(Ports, Normalising) {
  struct Case {
    std::vector<PortRange> in, out;
  } cases[] = {
      {{{1, 65535}, {3, 4}}, {{1, 65535}}},
      {{{5, 3}, {0, 10}}, {}},
      {{{10, 20}, {21, 30}}, {{10, 30}}},
      {{{10, 20}, {22, 30}}, {{10, 20}, {22, 30}}},
      {{{100, 200}, {1, 5}, {150, 160}}, {{1, 5}, {100, 200}}},
      {{{65535, 65535}, {65534, 65535}, {1, 1}}, {{1, 1}, {65534, 65535}}},
      {{}, {}},
  };
  // Ranges that touch are joined: 10-20 and 21-30 become 10-30, while 22-30 stays apart because 21
  // is missing. A range that starts at 0 is dropped whole, not cut to start at 1. The row ending
  // in 65535 covers the top of the range, where adding one to a 16-bit end would wrap to 0.
  for (const auto& c : cases) EXPECT_EQ(normalize_port_ranges(c.in), c.out);
}

TEST(Ports, ParsingWhatUsersType) {
  struct Case {
    const char* text;
    std::vector<PortRange> ranges;
  } ok[] = {
      {"", {}},          {"   ", {}},           {"NONE", {}},
      {"ALL", {{1, 65535}}}, {"All", {{1, 65535}}}, {"*", {{1, 65535}}},
      {"443, 8000-8100", {{443, 443}, {8000, 8100}}},
      {"8000-8100,8050-8200", {{8000, 8200}}},
      {"1-5,6-10", {{1, 10}}},
      {"+80", {{80, 80}}},
      {"80,,443,", {{80, 80}, {443, 443}}},
      {" 22 - 23 ", {{22, 23}}},
  };
  // Blank text means no ports, as "none" does, and empty entries between or after commas are
  // skipped. The keywords are matched in any letter case.
  for (const auto& c : ok) {
    auto r = parse_port_ranges(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->ranges, c.ranges) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"0", "invalid port 0: use numbers from 1 to 65535"},
      {"70000", "invalid port 70000: use numbers from 1 to 65535"},
      {"100-50", "invalid ports 100-50: the first one must be the lower one"},
      {"1-2-3", "invalid port 2-3: use numbers from 1 to 65535"},
      {"+", "invalid port +: use numbers from 1 to 65535"},
      {"80,x", "invalid port x: use numbers from 1 to 65535"},
      {"99999999999999999999", "invalid port 99999999999999999999: use numbers from 1 to 65535"},
  };
  // Unlike the reader of bytes, the parser refuses a reversed or zero port instead of dropping it.
  // An entry is split at its first dash, so 1-2-3 is blamed on "2-3". The refusal quotes the typed
  // text, which lets it name a number too large for any integer type.
  for (const auto& c : bad) {
    auto r = parse_port_ranges(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Ports, OnePortAsTypedWithAnyWhiteSpaceAround) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;  // none: refused
    const char* shown;                  // the text the refusal names
  } cases[] = {
      {" 443 ", 443, ""},
      {"\t443\n", 443, ""},
      {"\u00A0443\u3000", 443, ""},       // no-break and ideographic spaces
      {"\u2003+8080\u2028", 8080, ""},    // em space, line separator
      {"+22", 22, ""},
      {"0080", 80, ""},
      {"65535", 65535, ""},
      {"65536", std::nullopt, "65536"},
      {"0", std::nullopt, "0"},
      {"000", std::nullopt, "000"},
      {"\u00A00\u00A0", std::nullopt, "0"},
      {"", std::nullopt, ""},
      {"\u3000", std::nullopt, ""},
      {"+", std::nullopt, "+"},
      {"-", std::nullopt, "-"},
      {"-1", std::nullopt, "-1"},
      {"++1", std::nullopt, "++1"},
      {"8\u00A080", std::nullopt, "8\u00A080"},  // white space inside stays and is refused
      {"\u200B80", std::nullopt, "\u200B80"},    // a zero-width space is no white space
  };
  // Empty text is refused here, although parse_port_ranges takes it as no ports. One leading plus
  // and leading zeros are accepted. The refusal names the text after trimming, with inner white
  // space kept.
  for (const auto& c : cases) {
    const auto r = parse_port(c.text);
    if (c.port) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.port) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), fmt::format("invalid port {}: use numbers from 1 to 65535", c.shown)) << c.text;
    }
  }
  // The ends of a typed range are trimmed the same way.
  const auto ranges = parse_port_ranges("8000\u00A0-\u00A08100, \u3000443");
  ASSERT_TRUE(ranges.has_value()) << ranges.error().text();
  EXPECT_EQ(ranges->ranges, (std::vector<PortRange>{{443, 443}, {8000, 8100}}));
}

TEST(Ports, TextForm) {
  // "none" and "all" stand for the empty list and the single range 1-65535; a one-port range is
  // written without a dash.
  EXPECT_EQ(format_ports(Ports{}), "none");
  EXPECT_EQ(format_ports(Ports{{{1, 65535}}}), "all");
  EXPECT_EQ(format_ports(Ports{{{22, 22}, {8000, 8100}}}), "22,8000-8100");
  EXPECT_EQ(format_ports(Ports{{{1, 65535}, {1, 65535}}}), "1-65535,1-65535");  // written as it is
}

TEST(Subnet, WireFormIsCheckedOnRead) {
  // Family index (00 for IPv4, 01 for IPv6), the address bytes, then the prefix length: hex 10 is
  // 16 and hex 40 is 64.
  expect_wire(*Subnet::make(ip("10.1.0.0"), 16), hex("00 0A 01 00 00 10"));
  expect_wire(*Subnet::make(ip("fd00::"), 64), hex("01 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40"));
  for (const char* bad : {"00 0A 01 00 00 07", "00 0A 01 00 00 21", "00 0A 01 00 01 10", "02 0A 01 00 00 10"})
    expect_decode_error<Subnet>(hex(bad), DecodeErrorKind::UnknownVariant);
}

TEST(Subnet, CheckMessagesInOrder) {
  struct Case {
    const char* address;
    int length;
    const char* error;
  } cases[] = {
      {"10.0.0.0", 33, "/33 is not possible; the longest is /32"},
      {"10.0.0.0", 7, "/7 is too much at once; the largest is /8"},
      {"fd00::", 129, "/129 is not possible; the longest is /128"},
      {"fd00::", 31, "/31 is too much at once; the largest is /32"},
      {"10.1.2.3", 16, "10.1.2.3/16 is not a network; did you mean 10.1.0.0/16?"},
      {"fd00::1", 64, "fd00::1/64 is not a network; did you mean fd00::/64?"},
  };
  for (const auto& c : cases) {
    auto r = Subnet::make(ip(c.address), static_cast<std::uint8_t>(c.length));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A full-length prefix leaves no host bits, so any single address is a network.
  EXPECT_TRUE(Subnet::make(ip("10.1.2.3"), 32).has_value());
}

TEST(Subnet, TextFormAndContains) {
  // The length is left out when it covers the whole address, so a single host reads as a plain
  // address.
  EXPECT_EQ(Subnet::make(ip("10.1.0.0"), 16)->to_string(), "10.1.0.0/16");
  EXPECT_EQ(Subnet::make(ip("10.1.2.3"), 32)->to_string(), "10.1.2.3");
  EXPECT_EQ(Subnet::make(ip("fd00::1"), 128)->to_string(), "fd00::1");
  EXPECT_EQ(Subnet::parse(" 192.168.0.0/24 ")->to_string(), "192.168.0.0/24");
  EXPECT_FALSE(Subnet::parse("192.168.0.0/x").has_value());
  EXPECT_EQ(Subnet::parse("192.168.0.0/+24")->to_string(), "192.168.0.0/24");
  // The length must be digits to its end: "2x4" is refused, not read as 2.
  for (const char* bad : {"192.168.0.0/", "192.168.0.0/+", "192.168.0.0/-", "192.168.0.0/2x4"})
    EXPECT_EQ(Subnet::parse(bad).error().text(),
              std::string(bad) + " is not a network; its length is a number, as in 192.168.1.0/24");
  EXPECT_FALSE(Subnet::parse("192.168.0.1/24").has_value());
  auto s = *Subnet::make(ip("192.168.0.0"), 23);
  EXPECT_TRUE(s.contains(ip("192.168.1.200")));
  EXPECT_FALSE(s.contains(ip("192.168.2.1")));
  // An IPv4-mapped IPv6 address is not converted, so it lies in no IPv4 network.
  EXPECT_FALSE(s.contains(ip("::ffff:192.168.1.1")));
  // Lengths on and off byte boundaries, at the first and last address of
  // each network and one step outside it.
  struct Case {
    const char* network;
    std::uint8_t length;
    const char* address;
    bool inside;
  };
  // For /47 the last bit of the third group is free: 304 and 305 are inside, 306 is not. For /20,
  // third octets 16 to 31 are inside.
  const Case cases[] = {
      {"10.0.0.0", 8, "10.255.255.255", true},
      {"10.0.0.0", 8, "11.0.0.0", false},
      {"100.64.16.0", 20, "100.64.31.255", true},
      {"100.64.16.0", 20, "100.64.32.0", false},
      {"100.64.16.0", 20, "100.64.15.255", false},
      {"10.1.2.3", 32, "10.1.2.3", true},
      {"10.1.2.3", 32, "10.1.2.2", false},
      {"fd77:1::", 64, "fd77:1::ffff:ffff:ffff:ffff", true},
      {"fd77:1::", 64, "fd77:2::", false},
      {"fd7a:102:8000::", 33, "fd7a:102:ffff::1", true},
      {"fd7a:102:8000::", 33, "fd7a:102:7fff::1", false},
      {"fd7a:102:304::", 47, "fd7a:102:305:ffff::", true},
      {"fd7a:102:304::", 47, "fd7a:102:306::", false},
      {"fd00::1", 128, "fd00::1", true},
      {"fd00::1", 128, "fd00::", false},
      {"fd00::", 32, "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto network = Subnet::make(ip(c.network), c.length);
    ASSERT_TRUE(network.has_value()) << c.network << "/" << int(c.length);
    EXPECT_EQ(network->contains(ip(c.address)), c.inside) << c.network << "/" << int(c.length) << " " << c.address;
  }
}

// The last ten octets of the IPv6 range are 9 so that they would show up if they leaked into a
// private address. The single entry in `old` must stay last and keep its size, since the lenient
// test counts bytes back from the end.
Map sample_map() {
  Map m;
  m.ranges.v4.octets = {100, 64, 0, 0};
  m.ranges.v6.octets = {0xfd, 0x7a, 1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  m.label = "home";
  m.me.id.fill(1);
  m.me.name = "nas";
  m.me.v4 = Ipv4Addr{{100, 64, 0, 2}};
  m.me.ports = Ports{{{22, 22}}};
  Peer p;
  p.id.fill(2);
  p.name = "pi";
  p.service = true;
  m.peers.push_back(p);
  m.old.push_back({"house", 1700000000000});
  return m;
}

TEST(Map, OldDomainsAreLenient) {
  Map m = sample_map();
  expect_round_trip(m);
  auto full = encode_body(m);
  Map without_old = m;
  without_old.old.clear();
  auto short_body = encode_body(without_old);
  // With `old` empty the body ends in its zero count, so removing one byte gives a map that stops
  // just before the field.
  short_body.pop_back();  // no count of `old` at all
  // The full body has one count byte, six bytes for "house" with its length, and six for the time,
  // since 1700000000000 needs 41 bits at seven a byte.
  ASSERT_EQ(short_body.size(), full.size() - 1 - 6 - 6);
  auto r = decode_body<Map>(short_body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, without_old);

  // An old label that is not UTF-8: the list is dropped, the map stays.
  auto bad = full;
  // The time takes the last six bytes, so the seventh from the end is the final letter of "house".
  // FF never occurs in UTF-8.
  bad[bad.size() - 7] = 0xFF;
  r = decode_body<Map>(bad);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, without_old);

  // A fault before `old` fails the whole map.
  auto truncated = short_body;
  truncated.pop_back();
  EXPECT_FALSE(decode_body<Map>(truncated).has_value());
}

TEST(Map, PrivateAddressesAndNames) {
  Map m = sample_map();
  // The first six octets come from the range and the other ten from the device id, which is filled
  // with 2, hence the repeated 202.
  EXPECT_EQ(private_ipv6(m.ranges, m.peers[0].id).to_string(), "fd7a:102:304:202:202:202:202:202");
  EXPECT_EQ(private_dns_name(m, m.peers[0]), "pi.home.quorvel");
}

TEST(Map, MachineSearch) {
  Map m = sample_map();
  MachineRow row;
  row.texts = {"Pi", "Orchard", "online"};
  row.tags = {"lab"};
  row.addresses = {ip("192.168.1.7")};
  row.id = m.peers[0].id;
  struct Case {
    const char* search;
    bool with_map, matches;
  } cases[] = {
      {"", false, true},
      {"orchard", false, true},  // the second text is compared in lower case
      {"pi", false, false},      // the first one as it is
      {"lab", false, true},
      {"192.168.1", false, true},
      {"pi.home.quorvel", false, false},
      {"pi.home.quorvel", true, true},
      {"fd7a:102:304:202", true, true},
      {"100.64.0.9", true, true},  // as this computer shows it
      {"nothing", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machine_matches_search(c.search, row, c.with_map ? &m : nullptr, ip("100.64.0.9")), c.matches)
        << c.search;
  row.id.fill(7);  // not in the map
  EXPECT_FALSE(machine_matches_search("pi.home.quorvel", row, &m));
  row.id = m.me.id;
  EXPECT_TRUE(machine_matches_search("100.64.0.2", row, &m));
}

TEST(DnsLabel, FromDisplayNames) {
  // 62 letters, a space and "b" make 64 characters. Cutting at 63 leaves a dash at the end, which
  // must go too, so the label has 62.
  std::string cut_at_dash(62, 'a');
  cut_at_dash += " b";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Office Laptop (2)", "office-laptop-2"},
      {"--!!--", std::nullopt},
      {"", std::nullopt},
      {"Ünïcode Büro", "n-code-b-ro"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},
      {"\xC4\xB0stanbul", "i-stanbul"},
      {std::string(100, 'A'), std::string(63, 'a')},
      {cut_at_dash, std::string(62, 'a')},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(dns_label(name), label) << name;
}

}  // namespace
}  // namespace quorvel::proto
