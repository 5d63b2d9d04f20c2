/*
 * Answers a device's request for its network's signed rules and makes join tickets. serve_get
 * loads the rules and passes them to answer_get, which the rules watch also calls with rules it
 * already holds. answer_get checks access, lets build_rules_state choose the versions, then adds
 * what this caller may see. Both work on a store their caller has locked, while serve_new_ticket
 * locks it itself.
 */
#include <algorithm>

#include "control/signed/handlers.hpp"
#include "control/signed/rules_state.hpp"
#include "control/signed/trust_checks.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::signed_rules {

Reply serve_get(const ControlServer& server, store::LockedStore& store, const Caller& caller,
                std::optional<std::uint64_t> since) {
  auto loaded = QV_STORE_REFUSE(store::store_load_trust(store, caller.network));
  (void)server;
  return answer_get(store, caller, loaded, since);
}

Reply answer_get(store::LockedStore& store, const Caller& caller, const std::optional<store::Known>& loaded,
                 std::optional<std::uint64_t> since) {
  if (!loaded) return proto::trust_answer::Unsigned{};
  const store::Known& known = *loaded;
  // A waiting device learns only the newest number.
  if (since && *since > known.newest_number()) return proto::trust_answer::Behind{known.newest_number()};
  QV_REFUSAL_TRY(check_rules_access(store, caller, known));
  // Being among the signers of these rules decides this, not the caller's stored admin flag.
  const bool admin_view = in_signers(known, caller.id);
  Reply answer = build_rules_state(store, caller.network, known, since, admin_view);
  if (!answer) return answer;
  auto* state_answer = std::get_if<proto::trust_answer::State>(&*answer);
  // Claims, waiting devices and bindings go only with the answer that reaches the newest version,
  // not with each part.
  if (!state_answer || state_answer->state.more) return answer;
  proto::TrustState& state = state_answer->state;
  state.claims = known.claims;
  state.sealing = true;
  if (admin_view) {
    state.waiting = QV_STORE_REFUSE(store::store_waiting_devices(store, caller.network, known.document));
    state.checked = QV_STORE_REFUSE(store::store_checked_devices(store, caller.network));
    state.bindings =
        keep_member_bindings(QV_STORE_REFUSE(store::store_bindings(store, caller.network)), known.document);
  } else if (caller.person && caller.email) {
    state.waiting = keep_own_waiting(
        QV_STORE_REFUSE(store::store_waiting_devices(store, caller.network, known.document)), caller.id, *caller.email);
  }
  return answer;
}

Reply serve_new_ticket(const ControlServer& server, const Caller& caller) {
  // The store is held only for the load and let go before is_signing_device, which gets the server
  // instead of the locked store.
  bool has_rules = false;
  {
    auto store = server.lock_store();
    has_rules = QV_STORE_REFUSE(store::store_load_trust(store, caller.network)).has_value();
  }
  if (!has_rules || !is_signing_device(server, caller))
    return refused(proto::ControlErrorCode::Forbidden, "only admin devices can do this");
  proto::JoinTicket ticket;
  auto endpoint = server.inner().endpoint.get();
  if (endpoint && *endpoint) ticket.control = (*endpoint)->id();
  {
    auto store = server.lock_store();
    ticket.control_addrs = QV_STORE_REFUSE(store::store_control_addrs(store));
    ticket.relays = QV_STORE_REFUSE(store::store_network_relays(store, caller.network)).relays;
  }
  // Without a stored direct address the endpoint's own local address is used, so the ticket still
  // names one while an endpoint runs.
  if (endpoint && *endpoint && ticket.control_addrs.direct.empty())
    ticket.control_addrs.direct.push_back((*endpoint)->local_addr().text());
  return proto::trust_answer::Ticket{std::move(ticket)};
}

}  // namespace quorvel::signed_rules
