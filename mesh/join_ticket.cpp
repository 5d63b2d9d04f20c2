#include "mesh/join_ticket.hpp"

#include "base/text.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"

namespace quorvel::mesh {

std::string encode_join_ticket(const JoinTicket& ticket) {
  return std::string(join_ticket_prefix) + crypto::to_base32(proto::encode_join_ticket(ticket));
}

Result<JoinTicket> decode_join_ticket(std::string_view text) {
  text = trim(text);
  if (!text.starts_with(join_ticket_prefix)) return fail("not a join ticket (expected qvj\u2026)");
  auto bytes = crypto::from_base32(text.substr(join_ticket_prefix.size()));
  if (!bytes) return fail("join ticket is damaged (copy it again)");
  auto ticket = proto::decode_join_ticket(*bytes);
  if (!ticket) return fail("join ticket is damaged (copy it again)");
  // The strict check of every ed25519 key in the system: a key it refuses
  // could never authenticate the control plane later.
  if (!crypto::is_valid_public_key(ticket->control)) return fail("join ticket names an invalid control plane");
  return std::move(*ticket);
}

}  // namespace quorvel::mesh
