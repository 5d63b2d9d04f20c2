#pragma once
// Join keys: a new device enters the network with the join ticket of one.
//
//   without signed rules   the control server makes the key (CreateJoinKey)
//   an admin's device      records it as an open invitation in the next
//                          version of the rules and asks the control server
//                          nothing; the ticket carries the rules part
//   a member's device      asks the control server for the key, then puts the
//                          rules part into the ticket itself, with a pass for
//                          the new device that it signs and that lasts at most
//                          an hour
//
// The list of open keys comes from the signed rules on an admin's device and
// from the control server otherwise.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/control_request.hpp"
#include "proto/join_ticket.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// How long the pass of a member's device lets the new device in.
inline constexpr std::uint64_t member_pass_ms = 3'600'000;

using JoinKeyOptions = proto::control_request::CreateJoinKey;

// A made key: its ticket (which holds the key) and when it lapses.
struct MadeKey {
  proto::JoinTicket ticket;
  std::optional<std::uint64_t> expires_ms;
};

// A fresh ticket secret: 32 random bytes, an ed25519 secret key.
Result<proto::Bytes32> new_ticket_secret();
// Overwrites a job's copy of a ticket secret however the job ends.
struct SecretWipe {
  proto::Bytes32& secret;
  ~SecretWipe();
};

// Refusals on an admin's device are the rules' own ("keys that make admins
// cannot be reusable", ...); elsewhere the control server's (ControlRefused).
Task<Result<MadeKey>> create_join_key(const RulesClient& client, const proto::Bytes32& network,
                                      JoinKeyOptions options);
// CreateJoinKey on quorvel/control/4 and the ticket of its answer.
Task<Result<MadeKey>> request_join_key(const RulesClient& client, JoinKeyOptions options);

// The open join keys, newest first on an admin's device (uses are not
// counted there: 0).
Task<Result<std::vector<proto::JoinKeyInfo>>> list_keys(const RulesClient& client, const proto::Bytes32& network);

}  // namespace quorvel::mesh
