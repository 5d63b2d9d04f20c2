// The bytes of the network services' answers and requests, as peers of other
// versions read and write them.

#include <gtest/gtest.h>

#include "proto/body.hpp"
#include "proto/dns_msg.hpp"
#include "proto/half.hpp"
#include "proto/network_msg.hpp"
#include "proto/subnet_msg.hpp"

namespace quorvel::services {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the wire form from both sides: one table compares encode_body output with literal bytes, a
// second feeds hand-written bytes to decode_body and checks only whether they are accepted. This
// helper puts 32 equal bytes in front of a tail, so rows that start with an id spell out only what
// follows it.
Bytes with_id(std::uint8_t fill, Bytes tail) {
  Bytes out(32, fill);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(AnswerBytes, SubnetPortsMapAndDnsForms) {
  proto::Offer offer;
  offer.machine.fill(7);
  offer.subnet = *proto::Subnet::parse("10.1.2.0/24");
  offer.since_ms = 1000;
  proto::PeerPorts peer;
  peer.peer.fill(9);
  struct Case {
    std::string what;
    Bytes encoded;
    Bytes expected;
  };
  // Numbers go out seven bits at a time, low bits first, with the top bit set while more follow.
  // 8000 becomes 0xC0 0x3E, because 0x40 + 62 * 128 = 8000, and the 1000 of since_ms becomes 0xE8
  // 0x07.
  const std::vector<Case> cases{
      {"Done", proto::encode_body(proto::SubnetAnswer(proto::subnet_answer::Done{})), {2}},
      {"ExitOffered", proto::encode_body(proto::SubnetAnswer(proto::subnet_answer::ExitOffered{true})), {4, 1}},
      {"an offer", proto::encode_body(offer), with_id(7, {0, 10, 1, 2, 0, 24, 0xE8, 0x07, 0})},
      {"no ports allowed", proto::encode_body(proto::PortsWatchAnswer(proto::ports_watch_answer::Allowed{})), {0, 0}},
      {"a peer without ports", proto::encode_body(peer), with_id(9, {0})},
      {"8000-8080", proto::encode_body(proto::Ports{{{8000, 8080}}}), {1, 0xC0, 0x3E, 0x90, 0x3F}},
      {"all ports", proto::encode_body(proto::Ports{{{1, 65535}}}), {1, 1, 0xFF, 0xFF, 0x03}},
      {"refused", proto::encode_body(proto::PortsWatchAnswer(proto::ports_watch_answer::Refused{
                      {proto::ControlErrorCode::NotEnrolled, "x"}})),
       {1, 1, 1, 0x78}},
      {"Relayed r", proto::encode_body(proto::Way(proto::way::Relayed{"r"})), {2, 1, 0x72}},
      {"Get", proto::encode_body(proto::dns::DnsRequest(proto::dns::dns_request::Get{})), {0}},
      {"Watch", proto::encode_body(proto::dns::DnsRequest(proto::dns::dns_request::Watch{})), {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;

  struct Unreadable {
    std::string what;
    Bytes body;
    bool readable;
  };
  // A value out of range or an unknown index fails the decode, while bytes left over after a
  // complete request are ignored, as the Watch row shows.
  const std::vector<Unreadable> reads{
      {"a fourth DNS request", {3}, false},
      {"OfferExit 2", {3, 2}, false},
      {"Watch with a stray byte", {1, 5}, true},
      {"10.1.2.3/24", {0, 1, 0, 10, 1, 2, 3, 24}, false},
      {"10.0.0.0/7", {0, 1, 0, 10, 0, 0, 0, 7}, false},
      {"Refuse /33", with_id(1, {0, 10, 0, 0, 0, 33}), false},
  };
  for (const auto& r : reads) {
    Bytes body = r.body;
    // The request index has to stand before the id. Without it the first id byte, 1, would be
    // taken for Watch and the row would decode.
    if (r.what == "Refuse /33") body.insert(body.begin(), 2);
    // The row's text picks the type to decode, so renaming a row can change what it tests.
    const bool ok = r.what == "a fourth DNS request" ? bool(proto::decode_body<proto::dns::DnsRequest>(body))
                                                      : bool(proto::decode_body<proto::SubnetRequest>(body));
    EXPECT_EQ(ok, r.readable) << r.what;
  }
  // A port above 65,535 fails the whole request.
  const Bytes high_port{2, 0, 0, 1, 0xFF, 0xFF, 0x04, 0xFF, 0xFF, 0x03};
  // The range starts at 0xFF 0xFF 0x04, which is 127 + 127 * 128 + 4 * 16384 = 81919.
  EXPECT_FALSE(proto::decode_body<proto::NetworkRequest>(high_port));
}

}  // namespace
}  // namespace quorvel::services
