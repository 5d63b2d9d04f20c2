#pragma once
// What join keys and invitations give their devices: the ticket.

#include <cstdint>
#include <string>
#include <string_view>

#include "control/server/caller.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::server {

// "119s", "2m", "47h", "7d": seconds in the largest unit that keeps them short.
std::string duration_text(std::uint64_t secs);

// The ticket of a new key: the server's id and current addresses, or the
// network's own relays (and, with the fallback, the server's addresses
// after them).
Refusable<proto::JoinTicket> make_join_ticket(const ControlServer& server, std::string_view network,
                                              const std::string& key);

}  // namespace quorvel::server
