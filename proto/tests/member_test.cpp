/*
 * Pins the byte layout of devices, users, join keys, relays and settings. Most tests set a
 * record's fields and compare its encoding with bytes put together by hand; others feed altered or
 * shortened bytes to the decoder. A change in field order or in an enumeration's numbering shows
 * up here as a byte mismatch.
 */
#include "proto/member.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

// A machine named "m" with every optional field absent and every list empty;
// `kind`, `role`, `access` and `status` are the bytes the cases change.
Bytes device_bytes(std::uint8_t kind, std::uint8_t role, std::uint8_t access, std::uint8_t status) {
  // The pieces follow the field order, with a single zero for each absent option, empty list,
  // empty text, false or zero number. The four arguments can thus be changed without moving any
  // other byte.
  return concat({Bytes(32, 0x11), text_bytes("m"), {kind, role}, hex("00 00 00 00"), hex("00 00"), hex("00 00 00"),
                 {access}, hex("00"), {status}, hex("00")});
}

TEST(MemberRecords, DeviceWireForm) {
  Device d;
  d.id.fill(0x11);
  d.name = "m";
  d.kind = DeviceKind::Agent;
  d.role = Role::Member;
  // All the named permissions together are 127, the lowest seven bits.
  d.access.bits = Permissions::all;
  expect_wire(d, device_bytes(0, 1, 127, 0));

  d.kind = DeviceKind::Client;
  d.role = Role::Admin;
  d.status = DeviceStatus::Expired;
  d.online = true;
  d.last_seen_ms = 1'700'000'000'000;
  d.addrs = {{"relay.example#key"}, {"10.0.0.1:443"}};
  d.tags = {"web", "db"};
  d.user = "a@b.c";
  d.expires_ms = 0;
  d.info = {"host", "linux", "x86_64", "1.2.3"};
  expect_round_trip(d);
}

TEST(MemberRecords, DeviceEnumerationsBeyondTheirVariantsAreRefused) {
  // Each call puts one field just past its last variant and leaves the others valid: kind 2, role
  // 2, status 3.
  expect_decode_error<Device>(device_bytes(2, 1, 0, 0), DecodeErrorKind::UnknownVariant);
  expect_decode_error<Device>(device_bytes(0, 2, 0, 0), DecodeErrorKind::UnknownVariant);
  expect_decode_error<Device>(device_bytes(0, 1, 0, 3), DecodeErrorKind::UnknownVariant);
  auto whole = device_bytes(0, 1, 0, 0);
  // Cuts at every length from 0 to one byte short of the whole. No field may be taken as absent
  // because the input ended, even the last one.
  for (std::size_t cut = 0; cut < whole.size(); ++cut)
    expect_decode_error<Device>(Bytes(whole.begin(), whole.begin() + cut), DecodeErrorKind::EndOfInput);
}

TEST(MemberRecords, AccessByteKeepsEveryBit) {
  // Bit 128 lies above the named permissions. It has to survive decoding, or the record would
  // encode to a different byte than it came from.
  auto d = decode_body<Device>(device_bytes(0, 1, 0xFF, 0));
  ASSERT_TRUE(d.has_value());
  for (const auto& [bit, name] : permission_names) EXPECT_TRUE(d->access.has(bit)) << name;
  EXPECT_TRUE(d->access.has(128));
  EXPECT_EQ(encode_body(*d), device_bytes(0, 1, 0xFF, 0));
}

TEST(MemberRecords, NetworkSettingsCarriesOnlyTwoFields) {
  // The fields that do not travel get values unlike those the decoder fills in, so a field that
  // slipped into the encoding would change the expected bytes.
  NetworkSettings s;
  s.approve_devices = true;
  s.max_device_age_secs = 300;
  s.keep_activity_days = 90;
  s.reports = {false, false};
  s.map_size = 12;
  s.update_channel = UpdateChannel::Stable;
  EXPECT_EQ(encode_body(s), hex("01 AC 02"));

  // The other four come back at their fixed values, and the bytes after the
  // two fields stay for the enclosing message.
  const Bytes input = hex("01 AC 02 5A");
  auto back = decode_body_with_rest<NetworkSettings>(input);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->value.approve_devices);
  EXPECT_EQ(back->value.max_device_age_secs, 300u);
  // These values come from the decoder and not from the 90 and 12 set above, which never reached
  // the wire.
  EXPECT_EQ(back->value.keep_activity_days, 0u);
  EXPECT_EQ(back->value.map_size, 0u);
  EXPECT_TRUE(back->value.reports.on);
  EXPECT_TRUE(back->value.reports.log);
  EXPECT_EQ(back->value.update_channel, UpdateChannel::Dev);
  EXPECT_EQ(Bytes(back->rest.begin(), back->rest.end()), hex("5A"));
  expect_decode_error<NetworkSettings>(hex("02 AC 02"), DecodeErrorKind::BadBool);
}

TEST(MemberRecords, SmallRecordsWireForms) {
  JoinKeyInfo key;
  key.id = "ab";
  key.kind = DeviceKind::Client;
  key.role = Role::Admin;
  key.created_ms = 5;
  key.uses = 2;
  // id, kind, role, reusable, user, created_by, created_ms, expires_ms (marker 0), uses
  expect_wire(key, hex("02 61 62  01 00 00  00 00  05  00  02"));

  // An empty policy and an empty report list still take one zero each.
  expect_wire(run_as::Overview{}, hex("00 00"));

  run_as::Overview overview;
  overview.policy = {9};
  EndpointId m{};
  m.fill(0x22);
  overview.reports.push_back({m, Report{{AccountState{"ops", 3, "locked"}}, std::nullopt, 7}});
  // Policy of one byte, 9; one report: the id, one account with its name, 3, and marker 1 before
  // "locked"; then marker 0 for the absent option and the number 7.
  expect_wire(overview, concat({hex("01 09 01"), Bytes(32, 0x22), hex("01"), text_bytes("ops"), hex("03 01"),
                                text_bytes("locked"), hex("00 07")}));

  User user{"a@b", "A", Role::Member, 300, 1};
  expect_wire(user, concat({text_bytes("a@b"), text_bytes("A"), hex("01 AC 02 01")}));

  NetworkRelays relays{{"r"}, true, {}};
  expect_wire(relays, concat({hex("01"), text_bytes("r"), hex("01 00")}));

  SsoSettings sso{"https://id", "qv", "s3cret", true, {"example.com"}, false, 8080, std::nullopt};
  expect_round_trip(sso);
  // The four zeros are an empty secret, false, an empty list and false. FF FF 04 is then 127 + 127
  // * 128 + 4 * 16384 = 81919, above the 65535 that 16 bits hold, so the varint itself is refused.
  expect_decode_error<SsoSettings>(
      concat({text_bytes("i"), text_bytes("c"), hex("00 00 00 00 FF FF 04")}), DecodeErrorKind::BadVarint);
}

}  // namespace
}  // namespace quorvel::proto
