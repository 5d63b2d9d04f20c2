#include "proto/join_ticket.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

JoinTicket sample() {
  JoinTicket t;
  t.control.fill(3);
  t.control_addrs.relays = {"https://r.example/"};
  t.relays = {"https://r.example/"};
  t.key = "join-key";
  return t;
}

TEST(JoinTicket, TrustPartFollowsTheBody) {
  JoinTicket t = sample();
  auto body = encode_body(t);
  EXPECT_EQ(encode_join_ticket(t), body);
  EXPECT_EQ(*decode_join_ticket(body), t);

  TicketTrust trust;
  trust.network.fill(1);
  trust.number = 4;
  trust.secret.fill(9);
  t.trust = trust;
  auto whole = encode_join_ticket(t);
  EXPECT_EQ(whole, body + encode_body(trust));
  EXPECT_EQ(*decode_join_ticket(whole), t);
  // Inside another message the ticket is the body alone.
  EXPECT_EQ(encode_body(t), body);
  EXPECT_FALSE(decode_body<JoinTicket>(whole)->trust.has_value());

  // A ticket is read whole: one byte after the trust part fails it.
  auto longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(decode_join_ticket(longer).has_value());

  whole.pop_back();  // a trust part cut short fails the ticket
  EXPECT_FALSE(decode_join_ticket(whole).has_value());
}

}  // namespace
}  // namespace quorvel::proto
