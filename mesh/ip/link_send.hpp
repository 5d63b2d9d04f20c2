#pragma once
// Sending one packet on a private link (quorvel/ip/1, framed as
// ip/link_datagram.hpp says), for every program that carries them.

#include <cstdint>

#include "ip/packet.hpp"
#include "p2p/datagram_batch.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh::ip {

// Sends `packet` whole or in two halves; nothing when it does not fit. A
// packet that goes whole is not copied: the connection keeps its buffer and
// sends the kind byte in front of it, and gives the buffer back for reuse
// once sent. `half` is the link's last half number, which the caller keeps
// and guards. False when the connection takes no datagrams; a packet that
// found a size but could not be framed or sent still counts as sent. With
// `burst`, a whole packet waits in it until the caller releases the burst;
// one in halves goes at once, behind what the burst held before it.
bool send_link_packet(const p2p::Connection& conn, quorvel::ip::Packet&& packet, std::uint16_t& half,
                      p2p::DatagramBurst* burst = nullptr);

}  // namespace quorvel::mesh::ip
