/*
 * Pins down the bytes, hashes, signatures and removal notes of audit records. Records are built
 * with few fields set, encoded, and compared with exact bytes or sizes, because both the chaining
 * hash and the signature are taken over that encoding. Notes are tested in both directions, from
 * hand-written text and from the text the writer renders.
 */
#include "mesh/rules/audit_record.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

namespace ev = proto::audit_event;
using testing::key_of;

AuditRecord record(std::uint64_t seq, AuditEvent event = ev::Rejected{}) {
  AuditRecord r;
  r.log = 7;
  r.seq = seq;
  r.event = std::move(event);
  return r;
}

// The variant with this index, its fields left at their defaults.
template <std::size_t I = 0>
AuditEvent event_at(std::size_t index) {
  // The index must be a constant to pick a variant, so the function tries 0, 1, 2 and so on by
  // recursion until one equals the run-time value. The constexpr test ends the recursion, and an
  // index past the last gives the default event.
  if constexpr (I < std::variant_size_v<AuditEvent>) {
    if (index == I) return AuditEvent(std::in_place_index<I>);
    return event_at<I + 1>(index);
  }
  return AuditEvent{};
}

std::string hex(std::span<const std::uint8_t> b) { return crypto::to_hex(b); }

TEST(AuditRecords, EncodeAsTheBodyEncodingSays) {
  const auto bytes = encode_audit_record(record(1));
  ASSERT_EQ(bytes.size(), 37u);
  // Log 7, seq 1 and time 0 take one byte each, prev takes 32, and two more bytes follow: 3 + 32 +
  // 2 = 37.
  EXPECT_EQ(hex(bytes), "070100" + std::string(64, '0') + "0000");

  std::vector<std::uint8_t> out;
  encode_audit_event(ev::Control{"x"}, out);
  // 0b is the variant's index 11, 01 the length of the text and 78 the letter x.
  EXPECT_EQ(hex(out), "0b0178");

  // Every variant starts with its index in one byte; 27 is the last.
  for (std::size_t index = 0; index < std::variant_size_v<AuditEvent>; ++index) {
    out.clear();
    encode_audit_event(event_at(index), out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], index);
  }
  EXPECT_EQ(std::variant_size_v<AuditEvent>, 28u);
}

TEST(AuditRecords, EveryFieldIsInTheHashThatChainsThem) {
  const AuditRecord first = record(1, ev::Exec{{"ls", "-l"}, "/tmp", proto::outcome::Ok{"done"}});
  AuditRecord second = record(2);
  second.prev = audit_record_hash(first);
  EXPECT_EQ(second.prev, crypto::blake3(encode_audit_record(first)));

  // Six copies with one change each. A field left out of the encoding would keep its copy's hash
  // equal to the first one's.
  std::vector<AuditRecord> changed(6, first);
  changed[0].log = 8;
  changed[1].seq = 2;
  changed[2].time_ms = 1;
  changed[3].prev[31] = 1;
  changed[4].peer = key_of(1).public_key();
  std::get<ev::Exec>(changed[5].event).argv[1] = "-L";
  for (const AuditRecord& c : changed) EXPECT_NE(audit_record_hash(c), second.prev);

  // A peer of all zeros is still a peer and must not hash like an absent one.
  AuditRecord zero_peer = first;
  zero_peer.peer = proto::EndpointId{};
  EXPECT_NE(audit_record_hash(zero_peer), audit_record_hash(first));
}

TEST(AuditRecords, SignaturesVerifyOnlyWithTheirKeyAndLength) {
  const auto key = key_of(3);
  const AuditRecord r = record(1, ev::Control{"started"});
  const auto message = audit_signed_message(r);
  // The length 24 is given so that the closing zero byte counts; without it the string would stop
  // at 23. The hash of the record follows directly.
  EXPECT_EQ(std::string(message.begin(), message.begin() + 24), std::string("quorvel audit record v1\0", 24));
  const auto hash = audit_record_hash(r);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), message.begin() + 24));

  const auto plain = sign_audit_record(r, key, false);
  const auto sealed = sign_audit_record(r, key, true);
  ASSERT_EQ(plain.size(), 64u);
  // 64 bytes of ed25519, 3309 of ML-DSA-65 signature and 1952 of its public key.
  ASSERT_EQ(sealed.size(), 5325u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sealed.begin()));  // ed25519 is deterministic
  const auto writer = key.public_key();
  EXPECT_TRUE(audit_signature_verifies(r, plain, writer));
  EXPECT_TRUE(audit_signature_verifies(r, sealed, writer));
  EXPECT_FALSE(audit_signature_verifies(r, plain, key_of(4).public_key()));
  EXPECT_EQ(audit_pq_public_key(sealed).size(), 1952u);

  AuditRecord other = r;
  other.time_ms = 1;
  EXPECT_FALSE(audit_signature_verifies(other, plain, writer));

  std::vector<std::uint8_t> damaged = sealed;
  damaged[100] ^= 1;  // inside the ML-DSA-65 signature
  EXPECT_FALSE(audit_signature_verifies(r, damaged, writer));
  // Lengths around the two valid ones, 64 and 5325. 3373 is 64 + 3309: both signatures are whole,
  // but the public key is gone.
  for (std::size_t length : {0, 63, 65, 3373, 5324, 5326}) {
    std::vector<std::uint8_t> sig = sealed;
    sig.resize(length);
    EXPECT_FALSE(audit_signature_verifies(r, sig, writer)) << length;
  }
}

TEST(AuditRecords, DatesAreProlepticGregorianInUtc) {
  // Milliseconds are cut off, not rounded: 999 is still second 0. 2000 has a leap day, being
  // divisible by 400.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01 00:00:00"},
      {999, "1970-01-01 00:00:00"},
      {1000, "1970-01-01 00:00:01"},
      {951'868'799'000, "2000-02-29 23:59:59"},
      {1'709'251'200'000, "2024-03-01 00:00:00"},
      {4'102'444'800'000, "2100-01-01 00:00:00"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(utc_date_time(ms), text) << ms;
}

TEST(AuditRecords, RemovalNotesAreReadOnlyWhenTheyRenderAgainIdentically) {
  const std::string h(64, 'a');
  const std::string id(64, 'B');
  const std::string epoch =
      "removed 5 activity record(s) stored before 1970-01-01 00:00:00 UTC: activity is kept for 30 days";
  struct Case {
    std::string text;
    bool note;
  };
  // The date in the sentence must be the one its marker gives in whole seconds: 999 still prints
  // as 00:00:00, 1000 no longer does. A plus sign in the marker and capitals in a hex id are
  // accepted, but leading zeros in the sentence, doubled blanks and text after the bracket are
  // not. 18446744073709551616 is one more than 64 bits hold.
  const std::vector<Case> cases = {
      {epoch + " [removed before 0]", true},
      {epoch + " [removed before 999]", true},
      {epoch + " [removed before +999]", true},
      {epoch + " [removed before 1000]", false},
      {"removed 5 activity record(s) stored before 1970-01-01 00:00:01 UTC: activity is kept for 30 days [removed "
       "before 1000]",
       true},
      {epoch + " [removed before 0; control 1 2 " + h + "; " + id + " 3 4 " + h + "]", true},
      {epoch + " [removed before 0; control 1 2 " + h.substr(1) + "]", false},
      {epoch + " [removed before 0; control 1 2 " + h + " 5]", false},
      {epoch + " [removed before 0; control  1 2 " + h + "]", false},
      {epoch + " [removed before 0; device 1 2 " + h + "]", false},
      {epoch + " [removed before 0; control 1 x " + h + "]", false},
      {epoch + " [removed before 0] ", false},
      {epoch + " [removed before ]", false},
      {epoch + " [removed before 18446744073709551616]", false},
      {"removed 5 activity records stored before 1970-01-01 00:00:00 UTC: activity is kept for 30 days [removed before "
       "0]",
       false},
      {"removed 5 activity record(s) stored before 1970-01-01 00:00:00 UTC: activity is kept for 030 days [removed "
       "before 0]",
       false},
      {"removed 05 activity record(s) stored before 1970-01-01 00:00:00 UTC: activity is kept for 30 days [removed "
       "before 0]",
       false},
      {"started [removed before 0]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(removed_before_marker(c.text).has_value(), c.note) << c.text;

  // The case with two items, picked by its place in the list: a case put in before it would shift
  // the index.
  auto note = removed_before_marker(cases[5].text);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->summary, epoch);
  ASSERT_EQ(note->removed.size(), 2u);
  // The word control reads back as no source.
  EXPECT_FALSE(note->removed[0].source);
  proto::Bytes32 bb{};
  bb.fill(0xbb);
  EXPECT_EQ(note->removed[1].source, bb);
  EXPECT_EQ(note->removed[1].log, 3u);
  EXPECT_EQ(note->removed[1].seq, 4u);
}

TEST(AuditRecords, TheWrittenRemovalNoteReadsBack) {
  LastRemoved device{key_of(5).public_key(), 2, 40, audit_record_hash(record(40))};
  LastRemoved control{std::nullopt, 1, 9, audit_record_hash(record(9))};
  const std::vector<LastRemoved> items{control, device};
  const std::string text = removal_note_text(12, 1'700'000'123'456, 90, items);
  // The sentence drops the 456 ms, and the marker keeps the full number, so before_ms can be read
  // back exactly.
  EXPECT_TRUE(text.starts_with("removed 12 activity record(s) stored before 2023-11-14 22:15:23 UTC: activity is kept "
                               "for 90 days [removed before 1700000123456; control 1 9 "));
  auto note = removed_before_marker(text);
  ASSERT_TRUE(note) << text;
  EXPECT_EQ(note->before_ms, 1'700'000'123'456u);
  EXPECT_EQ(note->removed, items);
}

}  // namespace
}  // namespace quorvel::mesh::rules
