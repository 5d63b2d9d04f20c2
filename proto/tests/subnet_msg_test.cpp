/*
 * Pins the bytes of requests to offer or refuse subnets and exits, the answers to them, and the
 * text that requests have in diagnostics. A subnet is written as an address family, the address
 * bytes and a prefix length.
 */
#include "proto/subnet_msg.hpp"

#include <gtest/gtest.h>

#include "proto/diag.hpp"
#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

// The result is dereferenced unchecked, so callers must pass text that parses as a subnet.
Subnet subnet(std::string_view text) { return *Subnet::parse(text); }

TEST(SubnetMessages, RequestForms) {
  expect_wire(SubnetRequest{subnet_request::Watch{}}, hex("01"));
  expect_wire(SubnetRequest{subnet_request::WatchExits{}}, hex("04"));
  expect_wire(SubnetRequest{subnet_request::OfferExit{false}}, hex("03 00"));
  expect_wire(SubnetRequest{subnet_request::Offer{}}, hex("00 00"));
  // One subnet: 00 for IPv4, the address C0 A8 01 00 and the prefix length 18, which is 24.
  expect_wire(SubnetRequest{subnet_request::Offer{{subnet("192.168.1.0/24")}}}, hex("00 01 00 C0 A8 01 00 18"));
  expect_wire(SubnetRequest{subnet_request::RefuseExit{EndpointId{}}}, hex("05") + Bytes(32, 0));
  expect_wire(SubnetRequest{subnet_request::Refuse{EndpointId{}, subnet("10.0.0.0/8")}},
              hex("02") + Bytes(32, 0) + hex("00 0A 00 00 00 08"));
}

TEST(SubnetMessages, Answers) {
  SubnetAnswer offers = subnet_answer::Offers{{Offer{EndpointId{}, subnet("fd00::/48"), 5, true}}};
  expect_round_trip(offers);
  expect_round_trip(SubnetAnswer{subnet_answer::Exits{{ExitOffer{EndpointId{}, 7, false}}}});
  expect_round_trip(SubnetAnswer{subnet_answer::Refused{ControlError{ControlErrorCode::Forbidden, "no"}}});
  expect_decode_error<SubnetAnswer>(hex("06"), DecodeErrorKind::UnknownVariant);
  // An offer of a subnet that fails its check fails the whole answer.
  expect_decode_error<SubnetAnswer>(hex("00 01 00 0A 00 00 01 08"), DecodeErrorKind::UnknownVariant);
  // The 22 characters end just before the machine's id, so the way an id is printed is not fixed
  // here.
  EXPECT_EQ(diag_text(SubnetRequest{subnet_request::RefuseExit{EndpointId{}}}).substr(0, 22), "RefuseExit { machine: ");
  EXPECT_EQ(diag_text(SubnetRequest{subnet_request::OfferExit{true}}), "OfferExit(true)");
}

}  // namespace
}  // namespace quorvel::proto
