/*
 * Pins the bytes of requests about a network's trust state and of their answers, along with one
 * property of the diagnostic text. Claims, bindings and trust states are embedded in their own
 * encoding after a tag byte, so a change to one of those records also changes the messages here.
 * Unknown tags and error codes must be refused.
 */
#include "proto/trust_msg.hpp"

#include <gtest/gtest.h>

#include "proto/diag.hpp"
#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

TEST(TrustMessages, RequestForms) {
  expect_wire(TrustRequest{trust_request::NewTicket{}}, hex("06"));
  expect_wire(TrustRequest{trust_request::Versions{}}, hex("00 00"));
  // The second 01 says that a number follows, and AC 02 is 44 + 2 * 128 = 300.
  expect_wire(TrustRequest{trust_request::Watch{300}}, hex("01 01 AC 02"));
  expect_wire(TrustRequest{trust_request::Recover{std::nullopt, {7}}}, hex("07 00 01 07"));
  expect_wire(TrustRequest{trust_request::Refuse{Bytes32{}}}, hex("04") + Bytes(32, 0));
  expect_wire(TrustRequest{trust_request::Propose{}}, hex("02 00 00 00 00"));
  Claim claim{Bytes32{}, Place::App, claim_proof::Vouch{Bytes32{}, 1, 2, {}}, "laptop", std::nullopt, 3};
  // After the claim's first 32 bytes, 01 is the place App and 02 the Vouch proof. The later 01 02
  // 00 are the two numbers of the vouch and its empty last field, and 00 03 after the name are the
  // absent number and the closing 3.
  expect_wire(TrustRequest{trust_request::Present{claim}}, hex("03") + Bytes(32, 0) + hex("01 02") + Bytes(32, 0) +
                                                               hex("01 02 00") + text_bytes("laptop") + hex("00 03"));
  expect_round_trip(TrustRequest{trust_request::Bind{Binding{Bytes32{}, {1}, {2}, {3}}}});
  expect_decode_error<TrustRequest>(hex("0A"), DecodeErrorKind::UnknownVariant);
}

TEST(TrustMessages, Answers) {
  expect_wire(TrustAnswer{trust_answer::Behind{300}}, hex("03 AC 02"));
  expect_decode_error<TrustAnswer>(hex("06"), DecodeErrorKind::UnknownVariant);
  expect_round_trip(TrustAnswer{trust_answer::State{TrustState{}}});
  expect_round_trip(TrustAnswer{trust_answer::Refused{ControlError{ControlErrorCode::NotFound, "gone"}}});
  // A ControlError code above 10 is refused.
  expect_decode_error<TrustAnswer>(hex("04 0B 00"), DecodeErrorKind::UnknownVariant);
}

TEST(TrustMessages, TicketAnswerCarriesTheTicketsOwnForm) {
  JoinTicket ticket;
  ticket.key = "k";
  TicketTrust trust;
  trust.number = 9;
  ticket.trust = trust;
  TrustAnswer answer = trust_answer::Ticket{ticket};
  auto bytes = encode_body(answer);
  // The ticket follows the tag exactly as encode_join_ticket writes it, with no length or wrapper,
  // so a change to the ticket's own form changes this answer as well.
  EXPECT_EQ(bytes, hex("05") + encode_join_ticket(ticket));
  auto back = decode_body<TrustAnswer>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<trust_answer::Ticket>(*back).ticket, ticket);
  // A ticket without trust must survive the trip too. `answer` has its own copy and is not
  // affected.
  ticket.trust.reset();
  expect_round_trip(TrustAnswer{trust_answer::Ticket{ticket}});
  // The diagnostic text must not reveal the ticket's key. The quotes are part of the search, so a
  // letter k in some other word does not count as a match.
  EXPECT_EQ(diag_text(answer).find("\"k\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel::proto
