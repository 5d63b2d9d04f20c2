// Restore: an admin's app hands a control server that lost a network's
// signed rules the whole chain it keeps. It is taken only while the server
// has no signed rules for the network at all, and only when it checks from
// version 1 and is this network's.

#include <fmt/format.h>

#include "control/signed/handlers.hpp"
#include "control/signed/trust_checks.hpp"
#include "mesh/rules/chain.hpp"

namespace quorvel::signed_rules {

Reply serve_restore(const ControlServer& server, const Caller& caller, const Versions& versions) {
  if (!caller.person || !caller.admin || caller.status != Status::Active)
    return refused(proto::ControlErrorCode::Forbidden, "only admin devices can do this");
  {
    auto store = server.lock_store();
    if (auto known = QV_STORE_REFUSE(store::store_load_trust(store, caller.network)))
      return proto::trust_answer::Behind{known->newest_number()};
  }
  proto::TrustState received;
  received.headers = versions.headers;
  received.document = versions.document;
  received.directory = versions.directory;
  received.seals = versions.seals;
  auto checked = mesh::rules::check_first_version(received);
  if (!checked) return refused(proto::ControlErrorCode::Invalid, checked.error().text());
  if (!checked->directory || !is_signer(checked->headers, caller.id) || checked->document.name != caller.network_name)
    return refused(proto::ControlErrorCode::Invalid, "these are not the rules of this network");
  {
    auto store = server.lock_store();
    if (auto known = QV_STORE_REFUSE(store::store_load_trust(store, caller.network)))
      return proto::trust_answer::Behind{known->newest_number()};
    QV_STORE_ANSWER(store::store_save_trust(store, caller.network, versions.headers, *checked, server.now_ms()));
  }
  const std::uint64_t newest = checked->newest_number();
  trust_log().info("signed rules are back by={} network={} version={}", caller.name, caller.network_name, newest);
  record_audit(
      server, caller.network, caller.id,
      fmt::format("gave the control plane version {} of the signed rules, which it did not know about", newest));
  server::announce_change(server, caller.network);
  return proto::trust_answer::Done{};
}

}  // namespace quorvel::signed_rules
