#pragma once
// The connection map's rows: the latest half of each connection as its
// sender reported it (connection_halves), and the log of changes of a
// connection's way (connection_log). Both ends of a connection name it by
// the same number, so the halves of one connection meet by that number and
// their two ends.
//
// Row forms: `connection` is the number as 8 bytes big-endian; `other` is the
// other end's 32-byte id, empty for the control server, one 0xFF byte for an
// end of a kind this server does not know; `half` and `entry` are the body
// encodings of Half and MapChange.

#include <cstdint>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

inline constexpr std::uint64_t map_keep_ms = 604'800'000;  // 7 days

// Keeps the half as far as the network keeps connection reports; a change
// of the connection's way or VPN flag is logged when the network keeps a log.
StoreResult<void> store_save_half(LockedStore& store, std::string_view network, const proto::EndpointId& sender,
                                  std::uint64_t stream, const proto::Half& half, std::uint64_t received_ms);

// The open halves of the sender's stream that are not unknown yet become
// unknown since `now_ms`.
StoreResult<void> store_mark_stream_unknown(LockedStore& store, const proto::EndpointId& sender,
                                            std::uint64_t stream, std::uint64_t now_ms);

// Drops the rows the network's settings no longer keep: everything when it
// keeps no reports, the log when it keeps reports without one.
StoreResult<void> store_map_settings_check(LockedStore& store, std::string_view network);

// The kept halves paired into connections, open ones first, then the most
// recently reported, then by number (a stable sort of the order built).
StoreResult<std::vector<proto::MapConnection>> store_list_halves(LockedStore& store, std::string_view network);
// Newest first.
StoreResult<std::vector<proto::MapChange>> store_list_connection_log(LockedStore& store, std::string_view network);

// Removes halves received and log rows written more than 7 days before
// `now_ms`, then every half of a network that keeps no reports and every log
// row of one that keeps no log; the number of rows removed.
StoreResult<std::uint64_t> store_prune_map(LockedStore& store, std::uint64_t now_ms);

// The order of the map's connections.
void sort_map_connections(std::vector<proto::MapConnection>& connections);

}  // namespace quorvel::store
