#pragma once
// The record inside a join ticket.
//
//   JoinTicket   control(32) control_addrs relays[] key | trust (TicketTrust)
//
// Its body holds the first four fields only: that is how the control answers
// JoinKey and UserAdded carry it, and how it reads inside any other message
// (trust absent). The ticket on its own (encode_join_ticket) appends the
// TicketTrust after the body, without an option marker, when it has one; its
// reader takes whatever follows the body as the trust part, and nothing may
// follow that.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/body.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::proto {

struct JoinTicket {
  // The control server's endpoint id and addresses.
  EndpointId control{};
  DeviceAddrs control_addrs;
  std::vector<std::string> relays;
  // The join key: what the device sends as `key` of its Join request.
  std::string key;
  std::optional<TicketTrust> trust;
  QV_RECORD(JoinTicket, control, control_addrs, relays, key, trust)
  QV_SECRETS(key)
};

template <>
struct Codec<JoinTicket> {
  static void encode(Writer& w, const JoinTicket& v) { encode_all(w, v.control, v.control_addrs, v.relays, v.key); }
  static Decoded<void> decode(Reader& r, JoinTicket& v) {
    v.trust.reset();
    return decode_all(r, v.control, v.control_addrs, v.relays, v.key);
  }
};

// The body, then the trust part when there is one.
std::vector<std::uint8_t> encode_join_ticket(const JoinTicket& ticket);
// The body, then a trust part from the rest when any bytes remain (a rest
// that is no TicketTrust, or bytes after it, fail the whole ticket).
Decoded<JoinTicket> decode_join_ticket(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::proto
