/*
 * Pins the wire form of the HTTPS certificate requests and answers, with exact bytes for the small
 * forms and round trips for the nested ones. Requests and answers number their variants
 * separately.
 */
#include "proto/https_msg.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

TEST(HttpsMessages, Forms) {
  expect_wire(HttpsRequest{https_request::Mine{}}, hex("01"));
  expect_wire(HttpsRequest{https_request::List{}}, hex("02"));
  expect_wire(HttpsRequest{https_request::AllServing{}}, hex("05"));
  // Index 3, the 32 bytes, 300 as a varint, and one zero for the empty last field.
  expect_wire(HttpsRequest{https_request::Give{Bytes32{}, 300, {}}}, hex("03") + Bytes(32, 0) + hex("AC 02 00"));
  expect_wire(HttpsAnswer{https_answer::Done{}}, hex("00"));
  expect_wire(HttpsAnswer{https_answer::Mine{}}, hex("01 00"));
  // The same byte is the valid request AllServing above.
  expect_decode_error<HttpsAnswer>(hex("05"), DecodeErrorKind::UnknownVariant);

  SignedAsk ask{Ask{Bytes32{}, Bytes32{}, {Want{{"nas.home.quorvel"}, {1, 2}}}, 77}, {3}};
  expect_round_trip(HttpsRequest{https_request::Ask{ask}});
  expect_round_trip(HttpsAnswer{https_answer::List{{Entry{Bytes32{}, ask, {{4, 5}}, 8, Bytes32{}}}}});
  Serving serving{true, {Served{Front{"site", "http://localhost:8080", std::nullopt}, false, "down"}}, std::nullopt};
  expect_round_trip(HttpsRequest{https_request::Serving{serving}});
  expect_round_trip(HttpsAnswer{https_answer::Serving{{MachineServing{Bytes32{}, serving, 9}}}});
}

// An option marker or truth value may only be 0 or 1. A 2 fails with its own error kind and does
// not count as present or true.
TEST(HttpsMessages, StrictMarkersAndTruthValues) {
  // List with one Entry whose `ask` marker is 2.
  expect_decode_error<HttpsAnswer>(hex("02 01") + Bytes(32, 0) + hex("02"), DecodeErrorKind::BadOption);
  // Serving with one machine whose `admins` byte is 2.
  expect_decode_error<HttpsAnswer>(hex("04 01") + Bytes(32, 0) + hex("02 00 00 00"), DecodeErrorKind::BadBool);
}

}  // namespace
}  // namespace quorvel::proto
