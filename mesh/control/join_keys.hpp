#pragma once
// Join keys: a new device enters the network with the join ticket of one.
// Without signed rules the control server makes the key; on a network with
// signed rules an admin's device records it as an open invitation in the
// next version, whose ticket carries the rules part.

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/control_request.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::mesh {

// A made key: its ticket (which holds the key) and when it lapses.
struct MadeKey {
  proto::JoinTicket ticket;
  std::optional<std::uint64_t> expires_ms;
};

// A fresh ticket secret: 32 random bytes, an ed25519 secret key.
proto::Bytes32 new_ticket_secret();
// Overwrites a job's copy of a ticket secret however the job ends.
struct SecretWipe {
  proto::Bytes32& secret;
  ~SecretWipe();
};

Task<Result<MadeKey>> create_join_key(const RulesClient& client, const proto::Bytes32& network,
                                      proto::control_request::CreateJoinKey options);

}  // namespace quorvel::mesh
