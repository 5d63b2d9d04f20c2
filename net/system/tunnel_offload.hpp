#pragma once
// Reads of the tunnel with the kernel's segmentation offload. A program's
// TCP (and, where the kernel has it, UDP with segmentation) hands the tunnel
// one large packet of up to 64 KiB instead of MTU-sized ones, and the
// header in front says where to cut it: the kernel's send path then runs
// once per large packet, and the helper reads it once. Each read is cut here
// into the packets that a network card would have sent, each with its own
// IP and transport headers and whole checksums:
//
//   TCP        segments of the header's size in sequence; the IPv4 id counts
//              up; FIN and PSH stay on the last segment, CWR on the first
//   UDP        datagrams of the header's size, each with its own UDP header
//   any other  the packet as it is, its checksum finished when the header
//              says the kernel left it partial
//
// A read that the header does not describe (a cut size of 0, headers that
// do not fit, IPv6 extension headers in front of the segments, a checksum
// place outside the packet) gives nothing: it is dropped, as a corrupt
// frame is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quorvel::net {

// What the tunnel is asked to hand over in large packets (TUNSETOFFLOAD).
inline constexpr unsigned tunnel_offload_tcp = 0x01 | 0x02 | 0x04;  // checksum, TCP over IPv4 and IPv6
inline constexpr unsigned tunnel_offload_udp = 0x20 | 0x40;         // UDP over IPv4 and IPv6

// Cuts one read (the tunnel's header, then the packet) into packets, in
// order, each handed to `take`; how many it gave. A packet is valid only
// during its call: it is the read itself or a room of the calling thread
// that the next packet reuses, so that a read costs no allocation.
using TakePacket = std::function<void(std::span<const std::uint8_t>)>;
std::size_t split_tunnel_read(std::span<const std::uint8_t> read, const TakePacket& take);

}  // namespace quorvel::net
