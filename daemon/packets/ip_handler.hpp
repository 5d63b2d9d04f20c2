#pragma once
// The accepting end of quorvel/ip/1: another device's private-network link
// to this machine. It is admitted in this order:
//
//   rules     no port of this machine that the device may reach: close
//             403 "no rule" (a device without any permission here is also
//             recorded as rejected)
//   count     close 429 "too many connections"
//   proof     the post-quantum proof gate (4033)
//   service   the pipe link to quorvel-net is down (one being set up is
//             waited for, up to 10 s) and the device has no hosts behind
//             this machine and does not use it as its exit, or the packet
//             path has no map yet: close 503 "no network service"
//
// then registered as the device's current link (an older one closes with 0
// "replaced"), and every datagram it sends goes to the flow admission. At
// the end "private network: disconnected" is logged with the reason, and a
// link that carried an admitted conversation writes `NetworkEnd`.

#include "daemon/packets/packet_path.hpp"
#include "p2p/router.hpp"

namespace quorvel::daemon {

class IpLinks final : public p2p::ProtocolHandler {
 public:
  explicit IpLinks(Packets packets) : packets_(std::move(packets)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  Packets packets_;
};

}  // namespace quorvel::daemon
