/*
 * Pins the wire form of requests and answers, so a changed tag or field encoding shows up here.
 * Requests are encoded and compared with literal bytes. Answers are decoded from literal bodies,
 * good and malformed, or are built, encoded and decoded back, then compared by value.
 */
#include "ip/network_service.hpp"

#include <gtest/gtest.h>

#include "proto/diag.hpp"

namespace quorvel::ip {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(NetworkService, RequestForms) {
  EXPECT_EQ(encode_network_service_request(service_request::GetState{}), bytes({0x00}));
  EXPECT_EQ(encode_network_service_request(service_request::SetExit{"any"}), bytes({0x0A, 0x03, 'a', 'n', 'y'}));
  EXPECT_EQ(encode_network_service_request(service_request::SetHttpsTrust{true}), bytes({0x0D, 0x01}));
  EXPECT_EQ(encode_network_service_request(service_request::SetStrictSubnets{false}), bytes({0x0E, 0x00}));
  // A string's length goes seven bits to a byte, low bits first: 200 gives 0xC8 (0x48 with the
  // continuation bit set), then 0x01. One tag byte, two length bytes and 200 characters make 203.
  auto join = encode_network_service_request(service_request::Join{std::string(200, 'q')});
  ASSERT_EQ(join.size(), 203u);
  EXPECT_EQ(Bytes(join.begin(), join.begin() + 3), bytes({0x03, 0xC8, 0x01}));
  // The ticket is a secret in every text.
  EXPECT_EQ(proto::diag_text(NetworkServiceRequest{service_request::Join{"qvjsecret"}}).find("qvjsecret"),
            std::string::npos);
}

TEST(NetworkService, Answers) {
  // The zero after the tag is the text's length, so an empty error is still a valid answer.
  auto failed = decode_network_service_answer(bytes({0x01, 0x00}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(std::get<service_answer::Failed>(*failed).error, "");
  EXPECT_EQ(decode_network_service_answer(bytes({0x06})).error().kind, proto::DecodeErrorKind::UnknownVariant);
  EXPECT_EQ(decode_network_service_answer(bytes({0x05, 0x02})).error().kind, proto::DecodeErrorKind::BadBool);

  // The state is the rest of the body, carried whole.
  auto state = decode_network_service_answer(bytes({0x00, 0x05, '1', '.', '2', '.', '0', 0x01}));
  ASSERT_TRUE(state.has_value());
  // Only the leading tag is taken off. The inner 0x05, the length of "1.2.0", stays in the carried
  // bytes.
  EXPECT_EQ(std::get<service_answer::State>(*state).service_state, bytes({0x05, '1', '.', '2', '.', '0', 0x01}));
  EXPECT_EQ(proto::encode_body(*state), bytes({0x00, 0x05, '1', '.', '2', '.', '0', 0x01}));

  service_answer::SubnetsState subnets;
  subnets.subnets = true;
  subnets.entries.push_back(SubnetEntry{*proto::Subnet::parse("192.168.0.0/24"), "home", std::nullopt, "x"});
  subnets.number = 3;
  NetworkServiceAnswer answer = subnets;
  auto body = proto::encode_body(answer);
  auto back = decode_network_service_answer(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == answer);
  // An IPv4 prefix goes no higher than 32. The body is edited in place, so this has to follow the
  // round trip above.
  body[8] = 33;  // the prefix length: a subnet that fails its check fails the answer
  EXPECT_FALSE(decode_network_service_answer(body).has_value());

  service_answer::ExitState exit{"any", true, {"nas"}, std::nullopt, false, true, "why"};
  NetworkServiceAnswer exit_answer = exit;
  auto exit_back = decode_network_service_answer(proto::encode_body(exit_answer));
  ASSERT_TRUE(exit_back.has_value());
  EXPECT_TRUE(*exit_back == exit_answer);
}

}  // namespace
}  // namespace quorvel::ip
