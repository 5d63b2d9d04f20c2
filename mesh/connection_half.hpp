#pragma once
// Connection halves: each device reports its own view of every connection it
// holds (a Half), and the control server joins the two halves of one
// connection into the network's connection map. For the halves to meet, both
// ends name the connection alike without exchanging anything: the id comes
// from 8 bytes of the connection's TLS exporter under a label of its own,
// read little-endian and cut to 53 bits (so that it survives a double in the
// map's readers). Where the export fails, a process-wide counter names the
// connection instead; such an id is known to this end only.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "proto/half.hpp"

namespace quorvel::p2p {
class Connection;
}

namespace quorvel::mesh {

// Every id derived from a connection is at most this.
inline constexpr std::uint64_t max_connection_id = 0x1F'FFFF'FFFF'FFFF;  // 2^53 - 1
inline constexpr std::size_t connection_id_export_bytes = 8;

// The connection id of `conn`, the same on both of its ends.
std::uint64_t connection_map_hash(const p2p::Connection& conn);

// The id from what the exporter gave: 8 bytes become the id; a failed (or
// short) export takes the next counter value (1, 2, ...; not cut).
std::uint64_t connection_id_from_export(const Result<std::vector<std::uint8_t>>& exported);

// Whether a fresh sample of a half differs enough from the half last
// reported to be reported again: 512 bytes more traffic either way, a
// round-trip time that moved (by at least 10 ms and by a factor of two or
// more), or another way, direct-path flag, leaving way or state. The ids of
// the half (`connection`, `other`) and the packet counters are not compared.
bool half_changed(const proto::Half& old, const proto::Half& now);

}  // namespace quorvel::mesh
