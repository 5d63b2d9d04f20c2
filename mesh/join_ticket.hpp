#pragma once
// The join ticket as the one text a person copies to bring a device into a
// network: "qvj" followed by the lower-case unpadded base32 (RFC 4648
// alphabet) of the ticket's bytes, which are the ticket's body, then its
// trust part when it has one (proto/join_ticket.hpp). The ticket record is
// proto's, where the control answers that carry tickets find it too.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::mesh {

using proto::JoinTicket;
using proto::TicketTrust;

inline constexpr std::string_view join_ticket_prefix = "qvj";

// The ticket's text. The body encoding cannot fail, so neither can this.
std::string encode_join_ticket(const JoinTicket& ticket);

// Reads a ticket text; white space around it is ignored and the base32 part
// may be in either case. Errors, as plain sentences for the person:
//   "not a join ticket (expected qvj…)"            no lower-case "qvj" in front
//   "join ticket is damaged (copy it again)"       base32, body or trust part unreadable
//   "join ticket names an invalid control plane"   `control` is no usable ed25519 key
// Relay texts, direct addresses and the join key are left to their users.
Result<JoinTicket> decode_join_ticket(std::string_view text);

}  // namespace quorvel::mesh
