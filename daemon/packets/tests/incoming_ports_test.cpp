// The ports another device may reach here, as an incoming link's reader
// keeps them between packets: every change of the rules, and a control
// entry's expiry that changes nothing else, shows at the next packet.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/packets/packet_path.hpp"

namespace quorvel::daemon {
namespace {

using Ranges = std::vector<proto::PortRange>;

Ranges asked(IncomingPorts& ports, Trust& trust, const proto::EndpointId& peer) {
  auto span = ports.of(trust, peer, trust.clock().now_ms());
  return Ranges(span.begin(), span.end());
}

TEST(IncomingPorts, EveryChangeOfTheRulesAndAnExpiryShowAtTheNextPacket) {
  TestClock clock;
  const auto peer = crypto::SecretKey::generate().public_key();
  Trust trust({}, clock);
  trust.set_control_peers({{peer, proto::Permissions{proto::Permissions::read}}});
  trust.set_allowed_ports({{peer, {{22, 22}}}});
  IncomingPorts ports;
  EXPECT_EQ(asked(ports, trust, peer), (Ranges{{22, 22}}));
  EXPECT_EQ(asked(ports, trust, peer), (Ranges{{22, 22}}));

  trust.set_allowed_ports({{peer, {{80, 80}, {22, 22}}}});
  EXPECT_EQ(asked(ports, trust, peer), (Ranges{{22, 22}, {80, 80}}));

  // The entry stops counting at its expiry; the ticker removes it later.
  trust.set_control_expiries({{peer, clock.now_ms() + 1000}});
  EXPECT_EQ(asked(ports, trust, peer), (Ranges{{22, 22}, {80, 80}}));
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(asked(ports, trust, peer), Ranges{});

  // No port list known any more: nothing, as for a new reader.
  trust.set_control_expiries({});
  EXPECT_EQ(asked(ports, trust, peer), (Ranges{{22, 22}, {80, 80}}));
  trust.set_ports_off();
  EXPECT_EQ(asked(ports, trust, peer), Ranges{});

  // The signed rules: their ports joined with the machine rule's inbound ones.
  SignedAccess access;
  access.ports = {{peer, {{22, 22}}}};
  trust.set_signed(access);
  trust.set_machines({{{peer, MachineGrant{{{23, 30}}, {}, std::nullopt}}}, std::nullopt});
  EXPECT_EQ(asked(ports, trust, peer), (Ranges{{22, 30}}));
  trust.set_removed(true);
  EXPECT_EQ(asked(ports, trust, peer), Ranges{});
}

}  // namespace
}  // namespace quorvel::daemon
