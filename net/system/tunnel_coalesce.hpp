#pragma once
// Runs of TCP segments that the tunnel takes as one packet. A peer's TCP
// sends a stream as segments of the tunnel's MTU; written one by one, the
// kernel runs its whole receive path (IP, the firewall, TCP) for each. A
// run of consecutive segments of one IPv4 or IPv6 conversation, written as
// one large packet with a header that says how it was cut, goes through that
// path once, as a network card's receive coalescing would hand it on.
//
// A run: segments in sequence order of one size (the last may be shorter),
// whose IP and TCP headers are the same but for the sequence number, the IP
// id, the lengths and the checksums; no flag but ACK, and PSH only on the
// last; no IPv4 options or fragments, no IPv6 extension headers. Anything
// else is written alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::net {

// The header in front of every packet read from or written to the tunnel
// (the kernel's virtio_net_hdr: little-endian fields).
inline constexpr std::size_t tunnel_packet_header_bytes = 10;

// The largest header write_run_headers writes: the tunnel's header, an IPv6
// header and a TCP header with the most options.
inline constexpr std::size_t max_run_header_bytes = tunnel_packet_header_bytes + 40 + 60;

struct TunnelRun {
  std::size_t first = 0;
  std::size_t count = 1;
};

// The runs of `packets`, in order, covering each packet once.
std::vector<TunnelRun> tunnel_runs(std::span<const std::span<const std::uint8_t>> packets);

// Writes the tunnel's header and the run's IP and TCP headers into `out` (the
// packet header first) and says how many bytes it wrote; the segments'
// payloads follow it in the write. A run of one packet gets an empty tunnel
// header and no copy of its headers.
std::size_t write_run_headers(std::span<const std::span<const std::uint8_t>> packets, const TunnelRun& run,
                              std::span<std::uint8_t, max_run_header_bytes> out);

// Where a segment's payload starts (for a run of more than one).
std::size_t tcp_payload_offset(std::span<const std::uint8_t> segment);

}  // namespace quorvel::net
