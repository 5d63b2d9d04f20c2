/*
 * Turns the control plane's answer to a join into a saved membership and a keeper that holds the
 * network's rules. join_network checks the ticket's control id and the kind of answer before it
 * touches the disk. It then saves the membership, gives the keeper the ticket's rules part and
 * syncs. The old membership and the keeper's snapshot are held along the way, since they are what
 * a later failure is undone with. A sync that fails for reasons other than wrong rules leaves the
 * join standing.
 */
#include "mesh/control/join_network.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/devices.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh {

namespace fs = std::filesystem;

namespace {

const Logger& join_log() {
  static const Logger log = log_for(join_log_target);
  return log;
}

// The keeper is the network's: its id as the control plane names it, else
// the ticket's rules part's, else the control plane's.
proto::Bytes32 keeper_network(const std::string& network, const TicketControl& ticket) {
  return rules_network_id(network, ticket.trust ? ticket.trust->network : ticket.control);
}

bool all_zero(const proto::Bytes32& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether the control plane holds signed rules for the network; false when
// it cannot say.
Task<bool> rules_are_signed(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control, Duration limit) {
  proto::ControlRequestKind request = proto::control_request::SignedRules{};
  auto asking = control_request(real_clock(), *endpoint, control, limit, std::move(request));
  auto answer = co_await with_timeout(real_clock(), limit, std::move(asking));
  if (!answer) co_return false;
  const auto* rules = std::get_if<proto::control_answer::SignedRules>(&*answer);
  // An answer of another kind leaves the pointer null and counts as no signed rules, as do a
  // timeout and a failed request above.
  co_return rules && rules->newest;
}

// Puts control.toml back as it was before the join.
Result<void> undo_membership(const std::optional<Membership>& old, const fs::path& state_dir) {
  if (old) return save_membership(*old, state_dir);
  return remove_membership(state_dir);
}

}  // namespace

// The kind is tested before the host name, so an Agent on "lab-network" still claims Machine. A
// Client on "lab-network" claims Service, and one on "lab" claims App.
proto::Place claim_place(const proto::Device& device) {
  if (device.kind == proto::DeviceKind::Agent) return proto::Place::Machine;
  if (device.info.hostname.ends_with("-network")) return proto::Place::Service;
  return proto::Place::App;
}

Membership membership_of(const proto::control_answer::Joined& joined, const TicketControl& ticket,
                         const std::optional<Membership>& old) {
  Membership m;
  m.control = crypto::to_hex(ticket.control);
  m.network = joined.network;
  m.name = joined.device.name;
  m.relays = joined.relays;
  m.control_addrs = ticket.control_addrs;
  m.fallback = joined.fallback;
  // Routes of one's own survive a repeated join to the same control plane and are dropped on a
  // move to another. The comparison is between hex texts, so m.control must be set before this
  // line.
  m.own_routes = old && old->own_routes && old->control == m.control;
  return m;
}

Task<Result<JoinedNetwork>> join_network(proto::ControlAnswer answer, TicketControl ticket, fs::path state_dir,
                                         std::shared_ptr<p2p::Endpoint> endpoint, Duration limit) {
  const TicketControl control = ticket;
  const fs::path dir = state_dir;
  const std::shared_ptr<p2p::Endpoint> ep = endpoint;
  if (!crypto::is_valid_public_key(control.control)) {
    co_return fail("invalid control plane ID: not an ed25519 public key");
  }
  if (const auto* refusal = proto::answer_error(answer)) co_return fail(control_refused(*refusal));
  auto* joined = std::get_if<proto::control_answer::Joined>(&answer);
  if (!joined) co_return fail(unexpected_response(answer));
  JoinedNetwork out{joined->network, joined->device};

  // Read before the save below replaces the file, because undo_membership needs the old values. A
  // file that does not load counts as no earlier membership.
  auto loaded = load_membership(dir);
  const std::optional<Membership> old = loaded ? std::move(*loaded) : std::nullopt;
  const Membership membership = membership_of(*joined, control, old);
  if (auto saved = save_membership(membership, dir); !saved) co_return fail(std::move(saved).error());

  auto keeper = rules::shared_keeper(ep->id(), keeper_network(joined->network, control), dir);
  // Stays empty when the ticket has no rules part or its secret is all zeros; the keeper then
  // joins without a claim. Otherwise the ticket's secret signs for this endpoint's id and place,
  // together with the ticket's pass.
  std::optional<rules::OwnClaim> claim;
  if (control.trust && !all_zero(control.trust->secret)) {
    const proto::Place place = claim_place(joined->device);
    claim = rules::OwnClaim{place, rules::sign_claim(control.trust->network, control.trust->secret,
                                                      control.trust->pass, ep->id(), place)};
  }
  // On success this gives the state to return to if the sync brings wrong rules. On failure there
  // is no snapshot, so the file alone is put back.
  auto snapshot = rules::keeper_join(*keeper, joined->network, control.trust, claim);
  if (!snapshot) {
    if (auto undone = undo_membership(old, dir); !undone) co_return fail(std::move(undone).error());
    co_return fail(std::move(snapshot).error());
  }

  // A keeper that already has rules goes straight to the sync. An empty one first asks whether
  // there are any, and without a yes the join ends here with the name and device from the answer.
  if (!rules::keeper_has_rules(*keeper)) {
    auto asking = rules_are_signed(ep, control.control, limit);
    if (auto answered = co_await std::move(asking); !answered) co_return out;
  }
  RulesClient client;
  client.endpoint = ep;
  client.control = control.control;
  client.name = joined->device.name;
  client.limit = limit;
  auto syncing = sync_signed_rules(client, *keeper);
  auto synced = co_await std::move(syncing);
  if (synced) {
    if (*synced) {
      if (const auto& named = (**synced).document.name; !named.empty()) out.name = named;
      const std::vector<proto::Device> own{joined->device};
      // The device shown by the rules replaces the one from the answer. When the rules give no
      // entry with this endpoint's id, the answer's device stays.
      for (auto& d : devices_through_rules(own, **synced, ep->id(), rules::unix_now_ms())) {
        if (d.id == ep->id()) {
          out.device = std::move(d);
          break;
        }
      }
    }
    co_return out;
  }
  const auto* refusal = own_refusal(synced.error());
  if (refusal && (refusal->code == proto::ControlErrorCode::PendingApproval ||
                  refusal->code == proto::ControlErrorCode::Expired)) {
    co_return out;  // a device that waits for approval cannot read the rules yet
  }
  // The keeper is restored before the file, so it goes back even when putting the file back fails
  // and that error is returned instead.
  if (is_wrong_rules(synced.error())) {
    rules::restore_keeper(*keeper, std::move(*snapshot));
    if (auto undone = undo_membership(old, dir); !undone) co_return fail(std::move(undone).error());
    co_return fail(std::move(synced).error());
  }
  join_log().warn("this device joined, and checks the network's rules later: {}", synced.error().text());
  co_return out;
}

}  // namespace quorvel::mesh
