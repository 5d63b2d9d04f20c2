/*
 * Pins the bytes of the signed trust records, from a single header, claim or pass up to the whole
 * trust state that holds them. Small builders supply recognisable fill bytes, so a field that
 * moves or changes size shows in the comparison. Most fields are strict, but the end of a trust
 * state may be missing, as in bytes from an older writer, and then reads as defaults.
 */
#include "proto/signed_rules.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

Bytes32 filled(std::uint8_t b) {
  Bytes32 a;
  a.fill(b);
  return a;
}
Bytes raw(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Other tests spell this value out as 32 bytes of 01, 32 of 02, then 03 04 02 09 09, where 02 is
// the length of the two closing bytes. Changing it here means changing those bytes too.
Pass sample_pass() { return Pass{filled(1), filled(2), 3, 4, {9, 9}}; }

TEST(SignedRules, HeaderWithNothingOptional) {
  // The list and the optional value left empty take one zero byte each, between the second 32-byte
  // field and the closing 6.
  Header h{5, filled(0xAA), filled(0xBB), {}, std::nullopt, 6};
  expect_wire(h, hex("05") + raw(0xAA, 32) + raw(0xBB, 32) + hex("00 00 06"));
}

TEST(SignedRules, ClaimProofVariantsInWireOrder) {
  Bytes pass_bytes = raw(1, 32) + raw(2, 32) + hex("03 04 02 09 09");
  expect_wire(ClaimProof{claim_proof::Ticket{filled(7), {1}}}, hex("00") + raw(7, 32) + hex("01 01"));
  expect_wire(ClaimProof{claim_proof::Pass{sample_pass(), {5}}}, hex("01") + pass_bytes + hex("01 05"));
  expect_wire(ClaimProof{claim_proof::Vouch{filled(8), 2, 3, {}}}, hex("02") + raw(8, 32) + hex("02 03 00"));
  expect_decode_error<ClaimProof>(hex("03"), DecodeErrorKind::UnknownVariant);
}

TEST(SignedRules, PlaceHasNoDefault) {
  Claim c{filled(1), Place::Service, claim_proof::Ticket{}, "nas", 4094, 10};
  expect_round_trip(c);
  auto bytes = encode_body(c);
  // The place follows the 32-byte first field directly, so it is at offset 32, and Service is 2.
  // Overwriting it with 3 gives a claim that is valid but for its place, which must fail and not
  // fall back to some default.
  ASSERT_EQ(bytes[32], 2);
  bytes[32] = 3;
  expect_decode_error<Claim>(bytes, DecodeErrorKind::UnknownVariant);

  Waiting w{filled(2), "pi", Place::App, 0, DeviceInfo{"h", "linux", "x86_64", "1.0"}, "a@b", 7, true};
  expect_round_trip(w);
  bytes = encode_body(w);
  // Here the place follows 32 bytes and the name "pi", which takes a length byte and two letters:
  // 32 + 3 = 35.
  ASSERT_EQ(bytes[35], 1);
  bytes[35] = 3;
  expect_decode_error<Waiting>(bytes, DecodeErrorKind::UnknownVariant);
}

// Fills the lists and sets both flags, so that a field lost in encoding cannot pass for its
// default in the round trip.
TrustState sample_state() {
  TrustState s;
  s.headers.push_back(SignedHeader{Header{1, filled(0), filled(3), {filled(4)}, filled(5), 6}, filled(4), raw(7, 64)});
  s.more = true;
  s.document = {1, 2, 3};
  s.claims.push_back(Claim{filled(1), Place::Machine, claim_proof::Pass{sample_pass(), {}}, "nas", std::nullopt, 10});
  s.checked.push_back({filled(9), 77});
  s.seals.push_back(Seal{1, raw(1, 3), Signers{{{filled(4), filled(5)}}, std::nullopt}, raw(2, 4)});
  s.sealing = true;
  s.bindings.push_back(Binding{filled(4), {1}, {2}, {3}});
  return s;
}

TEST(SignedRules, TrustStateReadsAnOlderWritersShortForm) {
  TrustState full = sample_state();
  expect_round_trip(full);

  TrustState older = full;
  // With these three fields at their defaults, each is encoded as one zero byte at the very end.
  // That is what makes it possible to cut exactly three bytes below.
  older.seals.clear();
  older.sealing = false;
  older.bindings.clear();
  auto bytes = encode_body(older);
  bytes.erase(bytes.end() - 3, bytes.end());  // no seals, sealing or bindings at all
  auto r = decode_body<TrustState>(bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, older);

  // A sealing byte that is there is a truth value: 0 and 1 read, any other
  // byte fails the whole state as a bad truth value.
  auto with_tail = encode_body(full);
  auto bindings = encode_body(full.bindings);
  // The bindings are the last field and `sealing` is the single byte before them, so the offset is
  // found by measuring back from the end. A field added after the bindings would break this sum,
  // which the next line guards against.
  std::size_t sealing_at = with_tail.size() - bindings.size() - 1;
  ASSERT_EQ(with_tail[sealing_at], 1);
  with_tail[sealing_at] = 0;
  r = decode_body<TrustState>(with_tail);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->sealing);
  EXPECT_EQ(r->bindings, full.bindings);
  for (std::uint8_t bad : {2, 0x80, 0xFF}) {
    with_tail[sealing_at] = bad;
    expect_decode_error<TrustState>(with_tail, DecodeErrorKind::BadBool);
  }
  // A state that ends after its seals reads with sealing false.
  auto no_sealing = encode_body(older);
  // Only `sealing` and the bindings are cut, and the zero count of seals stays.
  no_sealing.erase(no_sealing.end() - 2, no_sealing.end());
  r = decode_body<TrustState>(no_sealing);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->sealing);

  // The strict fields before the tail still fail the whole state.
  bytes = encode_body(full);
  bytes[0] = 5;  // more headers than there are
  EXPECT_FALSE(decode_body<TrustState>(bytes).has_value());
}

TEST(SignedRules, NoHeadersAndMoreIsWellFormed) {
  TrustState s;
  s.more = true;
  // The second byte is `more`. An empty list of headers beside it is valid, so a reader must not
  // take `more` as proof that a header came along.
  expect_wire(s, hex("00 01 00 00 00 00 00 00 00 00"));
}

TEST(SignedRules, TicketTrustFieldOrder) {
  // The single 01 before the pass bytes is not part of the pass, which itself begins with 32 bytes
  // of 01.
  TicketTrust t{filled(1), 2, filled(3), filled(4), sample_pass()};
  expect_wire(t, raw(1, 32) + hex("02") + raw(3, 32) + raw(4, 32) + hex("01") + raw(1, 32) + raw(2, 32) +
                     hex("03 04 02 09 09"));
}

}  // namespace
}  // namespace quorvel::proto
