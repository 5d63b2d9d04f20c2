// BindPq: a device says which ML-DSA-65 key is its own, so that an admin's
// device can record it in the next version. Both signatures are checked
// before the store is touched; the first binding of a device stays.

#include "control/signed/handlers.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::signed_rules {

Reply serve_bind_pq(const ControlServer& server, const Caller& caller, const proto::Binding& binding) {
  if (binding.device != caller.id)
    return refused(proto::ControlErrorCode::Forbidden, "a device can only say which post-quantum key is its own");
  if (!mesh::rules::check_binding(binding))
    return refused(proto::ControlErrorCode::Invalid, "the two signatures of this post-quantum key do not fit together");
  {
    auto store = server.lock_store();
    auto known = QV_STORE_REFUSE(store::store_load_trust(store, caller.network));
    if (!known) return proto::trust_answer::Unsigned{};
    const auto& pq = known->document.pq;
    if (pq && std::any_of(pq->keys.begin(), pq->keys.end(), [&](const auto& k) { return k.first == caller.id; }))
      return proto::trust_answer::Done{};
    if (!mesh::rules::find_member(known->document, caller.id))
      return refused(proto::ControlErrorCode::Forbidden, "this device is not in the network's rules");
    if (!QV_STORE_REFUSE(store::store_add_binding(store, caller.network, binding))) return proto::trust_answer::Done{};
  }
  trust_log().info("a device said which post-quantum key is its own device={} network={}", caller.name,
                   caller.network_name);
  server::announce_change(server, caller.network);
  return proto::trust_answer::Done{};
}

}  // namespace quorvel::signed_rules
