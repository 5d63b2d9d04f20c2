#pragma once
// The join ticket as the one text a person copies to bring a device into a
// network: "qvj" followed by the lower-case unpadded base32 (RFC 4648
// alphabet) of the ticket's bytes, which are the ticket's body, then its
// trust part when it has one (proto/join_ticket.hpp). The ticket record is
// proto's, where the control answers that carry tickets find it too.

#include <optional>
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

// What a person typed to join: a whole ticket, or a control plane's endpoint
// id followed by a join key ("qvk-..."), which makes a ticket without
// addresses. Error beside those of the ticket and the id: "expected a join
// key (qvk-…) after the control plane ID".
Result<JoinTicket> ticket_from_parts(std::string_view first, std::optional<std::string_view> second);

inline constexpr std::string_view service_ticket_variable = "QUORVEL_SERVICE";
inline constexpr std::string_view email_service_key = "qvm-email";

// The ticket of the e-mail sign-in service: QUORVEL_SERVICE when it is set,
// else the one this build carries (none: no public service is built in).
// An empty or blank text means that there is none. Errors: "the service's
// ticket: " and the ticket's error; "QUORVEL_SERVICE must be the ticket from
// `quorvel-control email ticket`" for a ticket of another key.
Result<std::optional<JoinTicket>> service_ticket();
// The same with the variable's value given (nullopt: not set).
Result<std::optional<JoinTicket>> service_ticket_from(std::optional<std::string_view> variable);

}  // namespace quorvel::mesh
