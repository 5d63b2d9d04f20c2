/*
 * Asks the connection for its datagram size with each packet, as that size decides between one
 * datagram and halves; only the halves use the caller's counter.
 */
#include "mesh/ip/link_send.hpp"

#include "ip/link_datagram.hpp"

namespace quorvel::mesh::ip {

bool send_link_packet(const p2p::Connection& conn, quorvel::ip::Packet&& packet, std::uint16_t& half,
                      p2p::DatagramBurst* burst) {
  const auto max = conn.max_datagram_size();
  if (!max) return false;
  if (quorvel::ip::goes_whole(packet.size(), *max)) {
    if (burst) {
      (void)burst->hold(conn, quorvel::ip::whole_datagram_head, std::move(packet));
    } else {
      (void)p2p::send_owned_datagram(conn, quorvel::ip::whole_datagram_head, std::move(packet));
    }
    return true;
  }
  if (burst) burst->release();
  // The counter rises before use: 7 gives 8, and 65535 wraps to 0.
  for (auto& d : quorvel::ip::split_link_packet(packet, *max, [&] { return ++half; })) {
    if (!p2p::send_owned_datagram(conn, std::move(d))) break;
  }
  return true;
}

}  // namespace quorvel::mesh::ip
