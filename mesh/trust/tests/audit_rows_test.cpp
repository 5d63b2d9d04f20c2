// Activity rows made from audit entries with records signed by real keys.

#include "mesh/trust/audit_rows.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "crypto/ed25519.hpp"
#include "mesh/rules/audit_record.hpp"

namespace quorvel::mesh::trust {
namespace {

// Capitals are used on purpose, so the search test can see that the words are lowered.
std::string words_of(const proto::AuditEvent& event) { return event.index() == 0 ? "Rejected A Call" : "other"; }

// The same byte gives the same key on every run, so key_of(1) and key_of(2) are two fixed,
// different writers.
crypto::SecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return crypto::SecretKey::from_seed(seed);
}

proto::AuditEntry entry_signed_by(const crypto::SecretKey& writer, std::optional<proto::EndpointId> peer) {
  proto::AuditEntry e;
  e.id = 7;
  e.signed_.record.log = 1;
  e.signed_.record.seq = 1;
  e.signed_.record.time_ms = 1'700'000'000'123;
  e.signed_.record.peer = peer;
  e.signed_.record.event = proto::audit_event::Rejected{};
  // Signing comes last, because the signature has to cover the record as filled in above. The
  // entry's own peer, source and source_id lie outside the record, so tests can set them
  // afterwards and the signature still verifies.
  e.signed_.sig = rules::sign_audit_record(e.signed_.record, writer, false);
  return e;
}

TEST(AuditRows, PeerTextSplitsIntoNameAndShortKeyThatMatchesOnlyTheKeysFirstSixBytesInLowerCase) {
  proto::EndpointId peer{};
  // The key counts up from a0, so its first six bytes read a0a1a2a3a4a5 in hex.
  for (std::size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<std::uint8_t>(0xa0 + i);
  struct Case {
    std::optional<std::string> text;
    bool with_peer_key;
    std::string name;
    std::optional<std::string> short_key;
    bool matches;
  };
  // Only a closed bracket at the very end, with a name before it, is split off: "my (old) box
  // (a0a1a2a3a4a5)" keeps "(old)" in the name, while the text that is nothing but a bracket stays
  // whole. Length does not matter for the split, only for the match: 11 or 13 digits still become
  // the short key but match nothing.
  const Case cases[] = {
      {std::nullopt, true, "", std::nullopt, false},
      {"laptop", true, "laptop", std::nullopt, false},
      {"laptop (a0a1a2a3a4a5)", true, "laptop", "a0a1a2a3a4a5", true},
      {"laptop (a0a1a2a3a4a5)", false, "laptop", "a0a1a2a3a4a5", false},
      {"laptop (A0A1A2A3A4A5)", true, "laptop", "A0A1A2A3A4A5", false},
      {"laptop (a0a1a2a3a4a)", true, "laptop", "a0a1a2a3a4a", false},
      {"laptop (a0a1a2a3a4a5a)", true, "laptop", "a0a1a2a3a4a5a", false},
      {"my (old) box (a0a1a2a3a4a5)", true, "my (old) box", "a0a1a2a3a4a5", true},
      {"laptop (a0a1a2a3a4a5", true, "laptop (a0a1a2a3a4a5", std::nullopt, false},
      {"(a0a1a2a3a4a5)", true, "(a0a1a2a3a4a5)", std::nullopt, false},
  };
  const crypto::SecretKey writer = key_of(1);
  for (const Case& c : cases) {
    // The key to match against sits in the signed record; without it the text is split as usual,
    // but nothing matches.
    proto::AuditEntry e = entry_signed_by(writer, c.with_peer_key ? std::optional(peer) : std::nullopt);
    e.peer = c.text;
    const AuditRow row = audit_row_from_record(e, writer.public_key(), words_of);
    const std::string label = c.text.value_or("(none)");
    EXPECT_EQ(row.name, c.name) << label;
    EXPECT_EQ(row.short_key, c.short_key) << label;
    EXPECT_EQ(row.short_key_matches, c.matches) << label;
  }
}

TEST(AuditRows, SignatureIsCheckedWithTheSourceKeyElseTheFallback) {
  const crypto::SecretKey writer = key_of(1), other = key_of(2);
  struct Case {
    const char* what;
    std::optional<proto::EndpointId> source_id;
    proto::EndpointId fallback;
    bool verified;
  };
  // The last row shows that the fallback is not a second try: once a source key is given, a
  // fallback that would fit does not help.
  const Case cases[] = {
      {"no source, fallback is the writer", std::nullopt, writer.public_key(), true},
      {"no source, fallback is another", std::nullopt, other.public_key(), false},
      {"source is the writer", writer.public_key(), other.public_key(), true},
      {"source is another", other.public_key(), writer.public_key(), false},
  };
  for (const Case& c : cases) {
    proto::AuditEntry e = entry_signed_by(writer, std::nullopt);
    e.source_id = c.source_id;
    EXPECT_EQ(audit_row_from_record(e, c.fallback, words_of).verified, c.verified) << c.what;
  }
  proto::AuditEntry changed = entry_signed_by(writer, std::nullopt);
  // The signature was made over seq 1, so changing the record afterwards must break it.
  changed.signed_.record.seq = 2;
  EXPECT_FALSE(audit_row_from_record(changed, writer.public_key(), words_of).verified);
}

TEST(AuditRows, SearchTextIsEventPeerAndSourceInLowerCaseAndTimeIsLocal) {
  const crypto::SecretKey writer = key_of(1);
  proto::AuditEntry e = entry_signed_by(writer, std::nullopt);
  // The two spaces at the end are the separators before an absent peer and an absent source, which
  // both count as empty text.
  EXPECT_EQ(audit_row_from_record(e, writer.public_key(), words_of).search, "rejected a call  ");
  e.peer = "Bob's PC (a0a1a2a3a4a5)";
  e.source = "NAS";
  EXPECT_EQ(audit_row_from_record(e, writer.public_key(), words_of).search,
            "rejected a call bob's pc (a0a1a2a3a4a5) nas");

  // The row holds local time, so the zone is fixed before the row is made; otherwise the hour, and
  // perhaps the day, would depend on the machine running the test.
  setenv("TZ", "UTC", 1);
  tzset();
  const AuditRow row = audit_row_from_record(e, writer.public_key(), words_of);
  // 1700000000 s is 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(row.time.tm.tm_year + 1900, 2023);
  // tm_mon counts from 0, so November is stored as 10.
  EXPECT_EQ(row.time.tm.tm_mon + 1, 11);
  EXPECT_EQ(row.time.tm.tm_mday, 14);
  EXPECT_EQ(row.time.tm.tm_hour, 22);
  EXPECT_EQ(row.time.tm.tm_min, 13);
  EXPECT_EQ(row.time.tm.tm_sec, 20);
  // The record's time ends in 123 ms, which the whole seconds above cannot show; it is kept as 123
  // * 1,000,000 ns.
  EXPECT_EQ(row.time.nanos, 123'000'000u);
}

}  // namespace
}  // namespace quorvel::mesh::trust
