/*
 * Pins how DNS settings, requests and answers are laid out in bytes, and what survives encoding
 * and decoding. to_wire_form spreads the settings over a basic part and an extra part called more,
 * which takes what belongs to the network's own domain, hosts behind machines and servers set
 * aside. Decoding joins both parts again and sorts the records, so settings come back equal only
 * if they were in that order before. Settings marked as older are written without the contents of
 * more.
 */
#include "proto/dns_settings.hpp"

#include "proto/dns_msg.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "proto/tests/wire_check.hpp"

namespace quorvel::proto::dns {
namespace {

using namespace quorvel::proto::testing;

SocketAddr at(std::string_view text) { return *SocketAddr::parse(text); }
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

TEST(DnsSettings, EmptyForms) {
  // Both empty forms take 15 bytes and differ only in the eighth: 00 for older settings, 01 for
  // others.
  DnsSettings older;
  older.older.value = true;
  expect_wire(older, Bytes(15, 0));
  DnsSettings fresh;
  expect_wire(fresh, Bytes(7, 0) + hex("01") + Bytes(7, 0));
}

TEST(DnsRequest, Forms) {
  expect_wire(DnsRequest{dns_request::Get{}}, hex("00"));
  expect_wire(DnsRequest{dns_request::Watch{}}, hex("02"));
  expect_decode_error<DnsRequest>(hex("03"), DecodeErrorKind::UnknownVariant);
  DnsSettings s;
  s.older.value = true;
  expect_wire(DnsRequest{dns_request::Set{9, s}}, hex("01 09") + Bytes(15, 0));
  expect_decode_error<DnsRequest>(hex("01 09 00 00 00 00 02"), DecodeErrorKind::BadBool);  // encrypted
  // Seven zero bytes fill the basic part, but the part after it must be there too, even for older
  // settings; an early end is an error, not a default.
  expect_decode_error<DnsRequest>(hex("01 09") + Bytes(7, 0), DecodeErrorKind::EndOfInput);  // no `more`
}

TEST(DnsSettings, ServersAndTargets) {
  expect_wire(UpstreamServer{upstream::Plain{at("1.1.1.1:53")}}, hex("00 00 01 01 01 01 35"));
  // The port is a varint with the low seven bits first: 853 is 6 * 128 + 85, and 85 with the
  // continuation bit is D5, so it becomes D5 06.
  expect_wire(UpstreamServer{upstream::Tls{"d", at("9.9.9.9:853")}}, hex("01 01 64 00 09 09 09 09 D5 06"));
  expect_decode_error<UpstreamServer>(hex("03"), DecodeErrorKind::UnknownVariant);
  expect_wire(Target{target::Address{ip("10.0.0.5")}}, hex("00 00 0A 00 00 05"));
  expect_wire(Target{target::Machine{"nas"}}, hex("01 03 6E 61 73"));
  expect_wire(Target{target::Behind{"nas", "p"}}, hex("02 03 6E 61 73 01 70"));

  EXPECT_EQ(server_text(upstream::Plain{at("1.1.1.1:53")}), "1.1.1.1");
  // The port is shown only if it is not the usual one, 53 for plain servers and 853 for tls. An
  // IPv6 address gets brackets only together with a port.
  EXPECT_EQ(server_text(upstream::Plain{at("1.1.1.1:5353")}), "1.1.1.1:5353");
  EXPECT_EQ(server_text(upstream::Plain{at("[2606:4700::1111]:5353")}), "[2606:4700::1111]:5353");
  EXPECT_EQ(server_text(upstream::Tls{"dns.example", at("[2606:4700::1111]:853")}),
            "tls://dns.example@2606:4700::1111");
  EXPECT_EQ(server_text(upstream::Https{"dns.example", "/dns-query", at("1.1.1.1:8443")}),
            "https://dns.example/dns-query@1.1.1.1:8443");
  EXPECT_EQ(target_text(target::Address{ip("fd00::5")}), "fd00::5");
  EXPECT_EQ(target_text(target::Machine{"nas"}), "nas");
  EXPECT_EQ(target_text(target::Behind{"nas", "printer.lan"}), "printer.lan via nas");
}

DnsSettings rich() {
  DnsSettings s;
  s.servers = {upstream::Plain{at("1.1.1.1:53")}};
  s.domains = {DomainServers{"corp.example", {upstream::Plain{at("10.0.0.1:53")}}}};
  s.search = {"corp.example", "lab.home.quorvel"};
  s.records = {
      Record{"a.home.quorvel", target::Machine{"nas"}},
      Record{"b.example", target::Address{ip("fd00::1")}},
      Record{"b.example", target::Address{ip("10.0.0.1")}},
      Record{"p.example", target::Behind{"nas", "printer"}},
  };
  s.encrypted = true;
  s.lists = {"https://lists.example/ads"};
  s.allowed = {"ok.example"};
  s.domain = "home";
  s.old_domains = {OldDomain{"house", 5}};
  return s;
}

TEST(DnsSettings, SplitsIntoTheWireFormAndBack) {
  DnsSettings s = rich();
  // With the domain "home", a.home.quorvel and lab.home.quorvel go to the own lists, and p.example
  // goes to behind. The two b.example records stay in the basic part.
  WireForm w = to_wire_form(s);
  EXPECT_EQ(w.search, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(w.more.own_search, std::vector<std::string>{"lab.home.quorvel"});
  ASSERT_EQ(w.records.size(), 2u);
  ASSERT_EQ(w.more.own_records.size(), 1u);
  ASSERT_EQ(w.more.behind.size(), 1u);
  // The order is name, machine, host, while the text form puts the host first: "printer via nas".
  EXPECT_EQ(w.more.behind[0], std::make_tuple(std::string("p.example"), std::string("nas"), std::string("printer")));

  auto back = *decode_body<DnsSettings>(encode_body(s));
  // Search domains under the network's domain come first; records come back sorted.
  EXPECT_EQ(back.search, (std::vector<std::string>{"lab.home.quorvel", "corp.example"}));
  ASSERT_EQ(back.records.size(), 4u);
  EXPECT_EQ(back.records[0].name, "a.home.quorvel");
  EXPECT_EQ(std::get<target::Address>(back.records[1].to).ip, ip("10.0.0.1"));
  EXPECT_EQ(std::get<target::Address>(back.records[2].to).ip, ip("fd00::1"));
  EXPECT_EQ(back.records[3].name, "p.example");
  // The decoded value is used and not s, because s is not in sorted order and would not come back
  // equal.
  expect_round_trip(back);
}

TEST(DnsSettings, WithoutDomainOnlyBehindRecordsMove) {
  DnsSettings s = rich();
  s.domain.reset();
  // No name can be under the network's domain now, so a.home.quorvel stays with the two b.example
  // records, which makes 3, and both search domains stay too.
  WireForm w = to_wire_form(s);
  EXPECT_EQ(w.search.size(), 2u);
  EXPECT_EQ(w.records.size(), 3u);
  EXPECT_EQ(w.more.behind.size(), 1u);
}

TEST(DnsSettings, OnlyListedKeepsServersAside) {
  DnsSettings s = rich();
  s.only_listed = true;
  WireForm w = to_wire_form(s);
  // The basic list is left empty and the servers travel in more.kept. Decoding puts them back into
  // servers.
  EXPECT_TRUE(w.servers.empty());
  EXPECT_EQ(w.more.kept, s.servers);
  auto back = *decode_body<DnsSettings>(encode_body(s));
  EXPECT_EQ(back.servers, s.servers);
  EXPECT_TRUE(back.only_listed);
}

TEST(DnsSettings, OlderSettingsStayOlder) {
  DnsSettings s = rich();
  s.older.value = true;
  s.only_listed = true;
  // Decoding sorts the records, so they have to be sorted before encoding; otherwise the bytes
  // compared below could differ in order alone.
  std::sort(s.records.begin(), s.records.end(),
            [](const Record& a, const Record& b) { return compare_records(a, b) < 0; });
  auto bytes = encode_body(s);
  auto back = *decode_body<DnsSettings>(bytes);
  EXPECT_TRUE(back.older.value);
  EXPECT_EQ(encode_body(back), bytes);
  // What lives only in `more` does not survive.
  EXPECT_TRUE(back.servers.empty());
  EXPECT_FALSE(back.domain.has_value());
  for (const auto& r : back.records) EXPECT_FALSE(std::holds_alternative<target::Behind>(r.to));
}

}  // namespace
}  // namespace quorvel::proto::dns

namespace quorvel::proto::dns {
namespace {

TEST(DnsAnswer, Forms) {
  DnsState state;
  state.revision = 3;
  // Makes the settings inside the answer the 15 zero bytes of the empty older form, after 00 for
  // the variant and 03 for the revision.
  state.settings.older.value = true;
  expect_wire(DnsAnswer{dns_answer::State{state}}, hex("00 03") + Bytes(15, 0));
  // After the variant 01 come the code 02 for Forbidden and the text, one byte long: 78 is "x".
  expect_wire(DnsAnswer{dns_answer::Error{ControlError{ControlErrorCode::Forbidden, "x"}}}, hex("01 02 01 78"));
  expect_decode_error<DnsAnswer>(hex("02"), DecodeErrorKind::UnknownVariant);
}

}  // namespace
}  // namespace quorvel::proto::dns
