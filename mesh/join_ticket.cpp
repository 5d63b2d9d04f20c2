#include "mesh/join_ticket.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/rules/text.hpp"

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

namespace {

// The service ticket compiled into this build. There is no public e-mail
// sign-in service to point at, so it is empty: without QUORVEL_SERVICE a
// program has no service ticket.
constexpr std::string_view built_in_service_ticket = "";

}  // namespace

Result<JoinTicket> ticket_from_parts(std::string_view first, std::optional<std::string_view> second) {
  if (!second) return decode_join_ticket(first);
  auto control = crypto::parse_endpoint_id(first);
  if (!control) return fail(std::move(control).error());
  const std::string_view key = rules::trim_space(*second);
  if (key.size() < 4 || !key.starts_with("qvk-")) {
    return fail("expected a join key (qvk-\u2026) after the control plane ID");
  }
  JoinTicket ticket;
  ticket.control = *control;
  ticket.key = std::string(key);
  return ticket;
}

Result<std::optional<JoinTicket>> service_ticket_from(std::optional<std::string_view> variable) {
  const std::string_view text = rules::trim_space(variable.value_or(built_in_service_ticket));
  if (text.empty()) return std::optional<JoinTicket>{};
  auto ticket = ticket_from_parts(text, std::nullopt);
  if (!ticket) return fail(std::move(ticket).error().context("the service's ticket"));
  if (rules::trim_space(ticket->key) != email_service_key) {
    return fail("QUORVEL_SERVICE must be the ticket from `quorvel-control email ticket`");
  }
  return std::optional<JoinTicket>(std::move(*ticket));
}

Result<std::optional<JoinTicket>> service_ticket() {
  const std::string name(service_ticket_variable);
  const char* value = std::getenv(name.c_str());
  return service_ticket_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace quorvel::mesh
