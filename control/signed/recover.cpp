// Recover: a device proves that it holds the key of the network's recovery
// code. The proof counts for ten minutes, in which the device sees the rules
// as an admin's device does, listed itself as the one waiting device, so that
// it can sign a version that admits it as the only admin's device.
//
// Signed message: the recovery signing context (with its NUL) and the
// prover's 32-byte endpoint id.

#include "control/signed/handlers.hpp"
#include "control/signed/rules_state.hpp"
#include "crypto/contexts.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::signed_rules {

proto::ByteString recovery_message(const Bytes32& device) {
  const std::string_view context = crypto::contexts::recovery_signing;
  proto::ByteString message(context.size() + device.size());
  std::copy(context.begin(), context.end(), message.begin());
  std::copy(device.begin(), device.end(), message.begin() + static_cast<std::ptrdiff_t>(context.size()));
  return message;
}

Reply serve_recover(const ControlServer& server, const Caller& caller, std::optional<std::uint64_t> since,
                    const proto::ByteString& signature) {
  auto store = server.lock_store();
  auto known = QV_STORE_REFUSE(store::store_load_trust(store, caller.network));
  if (!known) return proto::trust_answer::Unsigned{};
  const auto& recovery = known->newest().header.recovery;
  if (!recovery) return refused(proto::ControlErrorCode::Invalid, "this network has no recovery code");
  const SteadyTime steady = server.clock().steady_now();
  const auto proved = recovering_key(server, caller.id);
  if (!(proved && *proved == *recovery) && !server::limiter_allow(server.limits().joins, caller.id, true, steady))
    return refused(proto::ControlErrorCode::Busy, "too many requests; try again in a minute");
  if (!is_admin_by_rules(*known, caller))
    return refused(proto::ControlErrorCode::Forbidden,
                   "sign in on this device as somebody who is an admin of the network first");
  if (!mesh::rules::signature_verifies(*recovery, recovery_message(caller.id), signature)) {
    trust_log().info("wrong recovery code device={}", caller.name);
    return refused(proto::ControlErrorCode::WrongCode, "this is not the recovery code of this network");
  }
  {
    auto memory = trust_memory(server);
    std::lock_guard lock(memory->recovering_mutex);
    memory->recovering[caller.id] = {*recovery, steady};
  }
  Reply answer = build_rules_state(store, caller.network, *known, since, true);
  if (!answer) return answer;
  auto* state_answer = std::get_if<proto::trust_answer::State>(&*answer);
  if (!state_answer || state_answer->state.more) return answer;
  state_answer->state.claims = known->claims;
  proto::Waiting self;
  self.id = caller.id;
  self.name = caller.name;
  self.place = proto::Place::App;
  self.host = QV_STORE_REFUSE(store::store_device_host(store, caller.id));
  self.info = caller.info;
  self.email = caller.email;
  self.since_ms = server.now_ms();
  self.again = false;
  state_answer->state.waiting = {std::move(self)};
  return answer;
}

}  // namespace quorvel::signed_rules
