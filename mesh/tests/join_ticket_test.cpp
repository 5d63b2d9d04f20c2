#include "mesh/join_ticket.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"

namespace quorvel::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* damaged = "join ticket is damaged (copy it again)";
constexpr const char* not_a_ticket = "not a join ticket (expected qvj\u2026)";

JoinTicket sample() {
  JoinTicket t;
  t.control = crypto::SecretKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key();
  t.control_addrs.relays = {"https://relay.example.net/"};
  t.control_addrs.direct = {"192.0.2.7:4433", "[2001:db8::7]:4433"};
  t.relays = {"https://relay.example.net/#Key123", "https://other.example.net/"};
  t.key = "qvk-0123456789abcdef";
  return t;
}

TicketTrust sample_trust(bool with_pass) {
  TicketTrust trust;
  trust.network.fill(0x11);
  trust.number = 300;
  trust.head.fill(0x22);
  trust.secret.fill(0x33);
  if (with_pass) {
    proto::Pass pass;
    pass.key.fill(0x44);
    pass.by.fill(0x55);
    pass.number = 299;
    pass.until_ms = 1'800'000'000'000;
    pass.sig = Bytes(64, 0x66);
    trust.pass = pass;
  }
  return trust;
}

std::string text_of(const Bytes& bytes) { return "qvj" + crypto::to_base32(bytes); }

TEST(JoinTicketText, RoundTripsWithAndWithoutTrust) {
  std::vector<JoinTicket> tickets(3, sample());
  tickets[1].trust = sample_trust(false);
  tickets[2].trust = sample_trust(true);
  for (const auto& t : tickets) {
    std::string text = mesh::encode_join_ticket(t);
    ASSERT_TRUE(text.starts_with("qvj"));
    for (char c : text) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || (c >= '2' && c <= '7')) << text;
    auto back = mesh::decode_join_ticket(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t);
  }
}

TEST(JoinTicketText, BytesFollowTheTicketLayout) {
  JoinTicket t;
  t.control = sample().control;
  t.control_addrs.relays = {"r"};
  t.relays = {"ab"};
  t.key = "k";
  Bytes bytes(t.control.begin(), t.control.end());
  bytes.insert(bytes.end(), {1, 1, 'r', 0, 1, 2, 'a', 'b', 1, 'k'});  // counts, then each text's length
  EXPECT_EQ(mesh::encode_join_ticket(t), text_of(bytes));

  // The trust part follows without a marker.
  t.trust = sample_trust(false);
  Bytes with_trust = bytes;
  with_trust.insert(with_trust.end(), 32, 0x11);
  with_trust.insert(with_trust.end(), {0xAC, 0x02});  // 300
  with_trust.insert(with_trust.end(), 32, 0x22);
  with_trust.insert(with_trust.end(), 32, 0x33);
  with_trust.push_back(0);  // no pass
  EXPECT_EQ(mesh::encode_join_ticket(t), text_of(with_trust));
}

TEST(JoinTicketText, WhatIsReadAndWhatIsRefused) {
  JoinTicket plain = sample();
  JoinTicket trusted = sample();
  trusted.trust = sample_trust(true);
  std::string text = mesh::encode_join_ticket(plain);
  std::string rest = text.substr(3);
  std::string upper = rest, mixed = rest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));

  Bytes trusted_bytes = proto::encode_join_ticket(trusted);
  Bytes cut = trusted_bytes;
  cut.resize(cut.size() - 10);
  Bytes extra = trusted_bytes;
  extra.insert(extra.end(), {1, 2, 3});
  Bytes bad_pass = proto::encode_join_ticket(plain);
  Bytes trust_bytes = proto::encode_body(sample_trust(false));
  trust_bytes.back() = 2;  // a pass byte other than 0 or 1
  bad_pass.insert(bad_pass.end(), trust_bytes.begin(), trust_bytes.end());
  JoinTicket off_curve = plain;
  off_curve.control.fill(0);
  off_curve.control[0] = 2;
  ASSERT_FALSE(crypto::is_valid_public_key(off_curve.control));
  Bytes short_body = proto::encode_join_ticket(plain);
  short_body.pop_back();

  const struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when it reads
    const JoinTicket* expect = nullptr;
  } cases[] = {
      {"upper-case base32", "qvj" + upper, "", &plain},
      {"mixed-case base32", "qvj" + mixed, "", &plain},
      {"white space around", " \t\r\n" + text + "\r\n\n ", "", &plain},
      {"extra bytes after the trust part", text_of(extra), "", &trusted},
      {"upper-case prefix", "QVJ" + rest, not_a_ticket},
      {"other prefix", "qvk" + rest, not_a_ticket},
      {"empty", "", not_a_ticket},
      {"prefix alone", "qvj", damaged},
      {"line break inside", text.substr(0, 20) + "\n" + text.substr(20), damaged},
      {"padding", text + "=", damaged},
      {"base32 length no bytes give", text + "a", damaged},
      {"body cut short", text_of(short_body), damaged},
      {"trust part cut short", text_of(cut), damaged},
      {"pass byte 2", text_of(bad_pass), damaged},
      {"control not a curve point", mesh::encode_join_ticket(off_curve), "join ticket names an invalid control plane"},
  };
  for (const auto& c : cases) {
    auto r = mesh::decode_join_ticket(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.expect) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::mesh
