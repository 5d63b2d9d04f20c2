#pragma once
// This device's side of quorvel/trust/1: one question per connection (the
// control server answers one request and closes), and the watch, whose
// stream stays open.
//
//   client -> server   TrustRequest frame, then the client finishes its side
//   server -> client   TrustAnswer frame
//
// On top of it: bringing the keeper of the network's signed rules up to date
// (several answers when the server says more versions follow, checked as one
// run), and proposing a version of this device's making, with the versions
// that a server which lost some lacks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/next_version.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view trust_protocol_name = "quorvel/trust/1";
inline constexpr std::string_view control_protocol_name = "quorvel/control/4";
inline constexpr Duration admin_change_limit = std::chrono::seconds(20);

// Where and how this device reaches the control server.
struct RulesClient {
  std::shared_ptr<p2p::Endpoint> endpoint;
  proto::EndpointId control{};
  std::vector<p2p::SocketAddr> control_direct;
  Duration limit = admin_change_limit;
  // A rules follower of this device keeps the keeper current (its watch), so
  // the keeper's rules are used as they are.
  bool keeper_followed = false;
};

// One question on a connection of its own, closed with 0 "done" after the
// answer. Errors: "timed out connecting to the control plane {id}",
// "connecting to the control plane {id}: {cause}", "the control plane does
// not answer" (time-out), the stream's failure.
Task<Result<proto::TrustAnswer>> ask_trust(const RulesClient& client, proto::TrustRequest request);
// The same on quorvel/control/4; an Error answer fails with its message.
Task<Result<proto::ControlAnswer>> ask_control(const RulesClient& client, proto::ControlRequest request);

// This device's binding of its ed25519 key to its ML-DSA-65 key, signed with both.
proto::Binding own_binding(const crypto::SecretKey& key);
// Tells the control server which post-quantum key is this device's own
// (BindPq), so that an admin's device can record it in the rules.
Task<Result<void>> announce_pq_key(const RulesClient& client);

// The answer of a refusal as an error: its message.
Error refusal_error(const proto::ControlError& error);
// "unexpected answer: {}" with the answer's diagnostic form.
Error unexpected_answer(const proto::TrustAnswer& answer);

struct NotSigned {};
// Brings the keeper up to date with the server: the newest verified rules,
// NotSigned when the network has none, or the failure ("this device has no
// signed rules yet" when the keeper still holds none).
Task<Result<std::variant<NotSigned, std::shared_ptr<const rules::CheckedRules>>>> sync_signed_rules(
    const RulesClient& client, rules::Keeper& keeper);

// The keeper's rules as they are when a follower keeps them current, else
// what sync_signed_rules gives;
// a failed sync with kept rules is recorded as the keeper's status and the
// kept rules are used.
Task<Result<std::variant<NotSigned, std::shared_ptr<const rules::CheckedRules>>>> load_rules(
    const RulesClient& client, rules::Keeper& keeper);

// Proposes `version` (following `rules`): true when the server took it (the
// keeper then keeps it), false when the server holds a newer version.
Task<Result<bool>> restore_rules(const RulesClient& client, rules::Keeper& keeper, const rules::CheckedRules& rules,
                                 const rules::NextVersion& version);

// The watch: sends the request and gives the answers as they come, one by
// one; `report` writes a check report on the same stream.
class RulesWatch {
 public:
  static Task<Result<RulesWatch>> open(const RulesClient& client, std::optional<std::uint64_t> since);
  Task<Result<proto::TrustAnswer>> next();
  Task<Result<void>> report(std::uint64_t checked);
  void close();

 private:
  std::shared_ptr<p2p::Connection> conn_;
  std::unique_ptr<p2p::QuicSendStream> send_;
  std::unique_ptr<p2p::QuicRecvStream> recv_;
};

}  // namespace quorvel::mesh
