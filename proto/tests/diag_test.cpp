/*
 * Fixes the diagnostic text of protocol values, character by character, in its one-line and
 * multi-line forms. The same walk over a value serves diag_text, which returns a string, and
 * write_diag, which feeds a DiagOutput piece by piece and stops when that refuses one. Keys and
 * other secrets must come out as secret_mask however deeply the value holding them is nested, so
 * the tests search whole texts for traces of them.
 */
#include "proto/diag.hpp"

#include <gtest/gtest.h>

#include "proto/address.hpp"
#include "proto/half.hpp"
#include "proto/join_ticket.hpp"
#include "proto/member.hpp"

namespace quorvel::proto {
namespace {

TEST(Diag, CompactForms) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {diag_text(Reports{true, false}), "Reports { on: true, log: false }"},
      {diag_text(Ports{{{80, 80}, {443, 443}}}), "Ports([(80, 80), (443, 443)])"},
      {diag_text(Ports{}), "Ports([])"},
      {diag_text(Way{way::Relayed{"https://r.example/"}}), "Relayed { relay: \"https://r.example/\" }"},
      {diag_text(Way{way::None{}}), "None"},
      {diag_text(OtherEnd{other_end::Control{}}), "Control"},
      {diag_text(LeavesBy::ProbablyOtherVpn), "ProbablyOtherVpn"},
      {diag_text(std::optional<std::uint32_t>{}), "None"},
      {diag_text(std::optional<std::uint32_t>{12}), "Some(12)"},
      {diag_text(std::string{}), "\"\""},
      {diag_text(std::string("a\"b\\c\td\re\nf\x01g\x7f")), "\"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}\""},
      {diag_text(std::string("Büro \xE2\x9C\x93")), "\"Büro \xE2\x9C\x93\""},
      {diag_text(std::vector<std::uint8_t>{0, 255}), "[0, 255]"},
      {diag_text(*Subnet::make(*IpAddr::parse("fd00::"), 64)), "Subnet { address: fd00::, length: 64 }"},
      {diag_text(Peer{}.v4), "None"},
      {diag_text(std::optional<Ipv4Addr>{Ipv4Addr{{10, 0, 0, 1}}}), "Some(10.0.0.1)"},
      {diag_text(std::pair<int, bool>{-3, true}), "(-3, true)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Diag, HalfWithAndWithoutAPath) {
  Half h;
  h.other = other_end::Device{EndpointId{}};
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ", 0";
  zeros += "]";
  // The whole text is compared, so adding, renaming or reordering a field of Half or Traffic has
  // to be followed here.
  EXPECT_EQ(diag_text(h), "Half { connection: 0, other: Device(" + zeros +
                              "), way: None, direct_open: false, rtt_ms: None, way_leaves_by: Unknown, "
                              "internet_leaves_by: Unknown, state: Open, traffic: Traffic { tx_bytes: 0, rx_bytes: 0, "
                              "tx_packets: 0, rx_packets: 0 } }");
  h.way = way::Relayed{"https://r/"};
  h.rtt_ms = 1500;
  auto text = diag_text(h);
  EXPECT_NE(text.find("way: Relayed { relay: \"https://r/\" }"), std::string::npos);
  EXPECT_NE(text.find("rtt_ms: Some(1500)"), std::string::npos);
}

TEST(Diag, HexadecimalIntegersOnRequest) {
  // 255 and 16 differ between the bases, ff and 10, and show that no 0x prefix is written; 0 and 1
  // look alike in both.
  Traffic t{255, 16, 0, 1};
  DiagOptions lower;
  lower.hex = DiagOptions::Hex::lower;
  DiagOptions upper;
  upper.hex = DiagOptions::Hex::upper;
  EXPECT_EQ(diag_text(t, lower), "Traffic { tx_bytes: ff, rx_bytes: 10, tx_packets: 0, rx_packets: 1 }");
  EXPECT_EQ(diag_text(t, upper), "Traffic { tx_bytes: FF, rx_bytes: 10, tx_packets: 0, rx_packets: 1 }");
  // Byte values stay decimal whatever the integers do.
  EXPECT_EQ(diag_text(std::array<std::uint8_t, 2>{255, 16}, lower), "[255, 16]");
}

TEST(Diag, MultiLineNestsFourBlanksDeeper) {
  KeptHalf k;
  k.half.way = way::Relayed{"x"};
  k.unknown_since_ms = 5;
  // Each level adds four blanks and each item ends in a comma, also the only item of a Some or a
  // Device. An empty list stays on one line as [].
  auto text = diag_text_multi_line(k);
  EXPECT_TRUE(text.starts_with("KeptHalf {\n    half: Half {\n        connection: 0,\n        other: Device(\n"
                               "            [\n                0,\n"))
      << text;
  EXPECT_NE(text.find("        way: Relayed {\n            relay: \"x\",\n        },\n"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("    received_ms: 0,\n    since_ms: 0,\n    unknown_since_ms: Some(\n        5,\n    ),\n}"))
      << text;
  EXPECT_EQ(diag_text_multi_line(Ports{}), "Ports(\n    [],\n)");
  EXPECT_EQ(diag_text_multi_line(Reports{}), "Reports {\n    on: true,\n    log: true,\n}");
}

JoinTicket ticket_with_secrets() {
  JoinTicket t;
  t.key = "JOINKEY-abcdef";
  // In a relay address the secret is the part after the "#"; the address before it may be shown.
  t.relays = {"https://relay.example/#RELAYKEY1"};
  t.control_addrs.relays = {"https://user@relay2.example/path#RELAYKEY2"};
  TicketTrust trust;
  // Bytes are printed in decimal, so a leaked secret would show as a run of 171. That is why the
  // masking test searches for this number and not for AB.
  trust.secret.fill(0xAB);  // 171
  t.trust = trust;
  return t;
}

TEST(Diag, SecretsAreMaskedEverywhere) {
  JoinTicket t = ticket_with_secrets();
  SsoSettings sso;
  sso.client_secret = "CLIENTSECRET";
  // The ticket is also wrapped in an optional, a vector and a pair, because masking that worked
  // only at the top level would pass the first two entries. Later checks use the positions: 0 is
  // the ticket on one line, 1 on many lines, 4 the sign-in settings.
  std::vector<std::string> texts = {
      diag_text(t),
      diag_text_multi_line(t),
      diag_text(std::vector<std::optional<JoinTicket>>{t}),
      diag_text_multi_line(std::make_pair(std::string("wrapped"), t)),
      diag_text(sso),
      diag_text(DeviceAddrs{{"quic://r.example:443#RELAYKEY3"}, {}}),
  };
  for (const auto& text : texts) {
    for (const char* secret : {"JOINKEY", "RELAYKEY", "CLIENTSECRET", "171"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // Without this, a text that simply left the secret fields out would pass too.
    EXPECT_NE(text.find(secret_mask), std::string::npos) << text;
  }
  EXPECT_NE(texts[0].find("key: <hidden>, trust: Some(TicketTrust {"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("secret: <hidden>, pass: None"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("\"https://relay.example/#<hidden>\""), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("\n    key: <hidden>,\n"), std::string::npos) << texts[1];
  EXPECT_NE(texts[4].find("client_secret: <hidden>"), std::string::npos) << texts[4];
  // A "#" in a text that is no address is shown.
  EXPECT_EQ(diag_text(std::string("issue #4")), "\"issue #4\"");
}

// Takes `room` bytes, then fails.
class SmallOutput final : public DiagOutput {
 public:
  explicit SmallOutput(std::size_t room) : room_(room) {}
  // Takes a piece whole or not at all, and a refusal leaves room_ as it was. A shorter piece
  // offered afterwards could therefore still fit, which makes writing on after a failure visible
  // as a gap in got.
  bool write(std::string_view text) override {
    if (text.size() > room_) return false;
    room_ -= text.size();
    got += text;
    return true;
  }
  std::string got;

 private:
  std::size_t room_;
};

TEST(Diag, AFailedOutputEndsTheTextAtOnce) {
  Half h;
  h.way = way::Relayed{"https://r/"};
  std::string whole = diag_text(h);
  // Room 0 refuses the first piece; one byte less than the whole text refuses just the last one.
  // In each case got must be an unbroken beginning of the text.
  for (std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{40}, whole.size() - 1}) {
    SmallOutput out(room);
    EXPECT_FALSE(write_diag(out, h));
    EXPECT_TRUE(whole.starts_with(out.got));
    EXPECT_LE(out.got.size(), room);
  }
  // With exactly enough room the same value is written completely, so the failures above come from
  // the limit alone.
  SmallOutput out(whole.size());
  EXPECT_TRUE(write_diag(out, h));
  EXPECT_EQ(out.got, whole);
}

}  // namespace
}  // namespace quorvel::proto
