/*
 * Checks join tickets as text and as bytes, then the functions that take one from separate parts
 * or from the environment. Fixed sample tickets are encoded, compared with bytes built by hand and
 * decoded again, while damaged variants come from editing encoded bytes and wrapping them as text
 * once more. The later tests feed the same encoder's output to ticket_from_parts and
 * service_ticket_from, and the last one changes the process's environment for a moment.
 */
#include "mesh/join_ticket.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected keys go through the rules' own trimming, so the test asks that ticket_from_parts trims
// the same way rather than fixing a result by hand.
std::string rules_trimmed(std::string_view text) { return std::string(rules::trim_space(text)); }

constexpr const char* damaged = "join ticket is damaged (copy it again)";
constexpr const char* not_a_ticket = "not a join ticket (expected qvj\u2026)";

JoinTicket sample() {
  JoinTicket t;
  // The seed is 7 followed by 31 zero bytes, so the key is a valid public key and the same in
  // every run.
  t.control = crypto::SecretKey::from_seed(std::array<std::uint8_t, 32>{7}).public_key();
  t.control_addrs.relays = {"https://relay.example.net/"};
  t.control_addrs.direct = {"192.0.2.7:4433", "[2001:db8::7]:4433"};
  t.relays = {"https://relay.example.net/#Key123", "https://other.example.net/"};
  t.key = "qvk-0123456789abcdef";
  return t;
}

// Each fixed-size field has its own fill byte, so fields written in the wrong order cannot match
// the expected bytes in the layout test.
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

// Wraps any bytes as ticket text without the ticket encoder, which lets the tests present bodies
// that the encoder would not produce.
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
  // After the 32 key bytes: one control relay of length 1, "r"; no direct addresses; one relay of
  // length 2, "ab"; then the join key of length 1, "k".
  bytes.insert(bytes.end(), {1, 1, 'r', 0, 1, 2, 'a', 'b', 1, 'k'});  // counts, then each text's length
  EXPECT_EQ(mesh::encode_join_ticket(t), text_of(bytes));

  // The trust part follows without a marker.
  t.trust = sample_trust(false);
  Bytes with_trust = bytes;
  with_trust.insert(with_trust.end(), 32, 0x11);
  // Seven bits a byte, lowest first: 300 is 2 * 128 + 44, so 44 with the high bit set gives 0xAC,
  // and 2 follows.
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
  // Raises every second character; digits stay as they are.
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));

  Bytes trusted_bytes = proto::encode_join_ticket(trusted);
  Bytes cut = trusted_bytes;
  // A pass ends the trust part and is longer than ten bytes, so this cut falls inside the pass and
  // leaves the fields before it whole.
  cut.resize(cut.size() - 10);
  Bytes extra = trusted_bytes;
  extra.insert(extra.end(), {1, 2, 3});
  Bytes zero_trust_and_more = proto::encode_join_ticket(plain);
  // The length comes from the encoder, so the zeros stay exactly one byte longer than an empty
  // trust part if its layout changes.
  zero_trust_and_more.insert(zero_trust_and_more.end(), proto::encode_body(TicketTrust{}).size() + 1, 0);
  Bytes bad_pass = proto::encode_join_ticket(plain);
  Bytes trust_bytes = proto::encode_body(sample_trust(false));
  // Without a pass the trust part ends in the byte that says so, which makes the last byte the one
  // to overwrite.
  trust_bytes.back() = 2;  // a pass byte other than 0 or 1
  bad_pass.insert(bad_pass.end(), trust_bytes.begin(), trust_bytes.end());
  JoinTicket off_curve = plain;
  off_curve.control.fill(0);
  off_curve.control[0] = 2;
  // Guards the sample itself: were this key valid, the control key case below would prove nothing.
  ASSERT_FALSE(crypto::is_valid_public_key(off_curve.control));
  Bytes short_body = proto::encode_join_ticket(plain);
  // The join key comes last, so its length now promises one byte more than the body holds.
  short_body.pop_back();

  const struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when it reads
    // Must be set in every row whose error is empty, since the loop dereferences it there; refused
    // rows leave it null.
    const JoinTicket* expect = nullptr;
  } cases[] = {
      {"upper-case base32", "qvj" + upper, "", &plain},
      {"mixed-case base32", "qvj" + mixed, "", &plain},
      {"white space around", " \t\r\n" + text + "\r\n\n ", "", &plain},
      {"extra bytes after the trust part", text_of(extra), damaged},
      // What a pasting mistake appends: zero bytes enough for a trust part
      // and more, which must never become a pinned rules anchor.
      {"1,000 characters appended", text + std::string(1000, 'a'), damaged},
      {"a zero trust part and one byte more", text_of(zero_trust_and_more), damaged},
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

TEST(TicketFromParts, AWholeTicketOrAControlPlaneIdAndAJoinKey) {
  const JoinTicket whole = sample();
  EXPECT_EQ(ticket_from_parts(mesh::encode_join_ticket(whole), std::nullopt), whole);
  const std::string id = crypto::to_hex(whole.control);
  struct Case {
    const char* key;
    std::string error;
  };
  // Only the prefix is required: "qvk-" with nothing after it passes, while a missing dash or
  // capital letters are refused.
  const std::vector<Case> cases = {
      {"qvk-", ""},
      {" qvk-abc\u00a0", ""},
      {"QVK-abc", "expected a join key (qvk-\u2026) after the control plane ID"},
      {"qvk", "expected a join key (qvk-\u2026) after the control plane ID"},
      {"qvl-people", "expected a join key (qvk-\u2026) after the control plane ID"},
  };
  for (const auto& c : cases) {
    auto r = ticket_from_parts(id, std::string_view(c.key));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.key << ": " << r.error().text();
      EXPECT_EQ(r->control, whole.control);
      EXPECT_EQ(r->key, rules_trimmed(c.key));
      // An ID and a key say nothing of where the control plane is or which rules to trust, so
      // those parts stay empty.
      EXPECT_TRUE(r->control_addrs.direct.empty() && r->control_addrs.relays.empty() && r->relays.empty());
      EXPECT_FALSE(r->trust);
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().text(), c.error) << c.key;
    }
  }
  EXPECT_FALSE(ticket_from_parts("not-an-id", std::string_view("qvk-abc")));
}

TEST(ServiceTicket, TheVariableOrNoneAndOnlyAnEmailSignInTicket) {
  JoinTicket email = sample();
  email.key = " qvm-email ";
  auto taken = service_ticket_from(mesh::encode_join_ticket(email));
  ASSERT_TRUE(taken);
  // The outer result tells whether reading worked, the inner one whether there is a ticket at all.
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->control, email.control);
  // Blank means there is none, and the built-in one is not used then.
  auto blank = service_ticket_from(std::string_view("   "));
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  // This ticket decodes well; it is refused because its key starts with "qvk-" and not "qvm-".
  auto join = service_ticket_from(mesh::encode_join_ticket(sample()));
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().text(), "QUORVEL_SERVICE must be the ticket from `quorvel-control email ticket`");
  // The prefix is right and "nonsense" is valid base32, but its 8 characters give 5 bytes, too few
  // for the 32-byte control key.
  auto damaged_text = service_ticket_from(std::string_view("qvjnonsense"));
  ASSERT_FALSE(damaged_text);
  EXPECT_EQ(damaged_text.error().text(), std::string("the service's ticket: ") + damaged);

  ::setenv("QUORVEL_SERVICE", mesh::encode_join_ticket(email).c_str(), 1);
  // The result is kept and the variable removed before anything is asserted, so a failed assertion
  // cannot leave it set for later tests.
  auto from_env = service_ticket();
  ::unsetenv("QUORVEL_SERVICE");
  ASSERT_TRUE(from_env && *from_env);
  EXPECT_EQ((*from_env)->control, email.control);
}

}  // namespace
}  // namespace quorvel::mesh
