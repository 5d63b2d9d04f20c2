/*
 * Proposes a network's first signed version and leaves it with this device's keeper. The keeper,
 * and then the control plane, say whether rules exist already; if they do, nothing is proposed.
 * Otherwise each attempt gathers the plain state into one overview, drafts a version from it,
 * signs it and sends it. The answer decides between keeping the version, starting over with fresh
 * state and giving up. A network found signed at the start and an exchange that failed both end in
 * the same question: whether this device's own first version is the one in force.
 */
#include "mesh/trust/turn_on.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/control/watch_start.hpp"
#include "mesh/names/dns_client.hpp"
#include "mesh/names/map_follower.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/next_version.hpp"
#include "mesh/trust/publish_rules.hpp"
#include "mesh/trust/recovery_codes.hpp"
#include "mesh/trust/rules_state.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh::trust {

namespace {

using RulesPtr = std::shared_ptr<const rules::CheckedRules>;

constexpr std::string_view signed_already = "the rules of this network are signed already";

struct Recovery {
  proto::Bytes32 public_key{};
  proto::Bytes32 pq_key_id{};
};

// The first effective map of a map follower, within the limit.
Task<Result<proto::Map>> first_map(const RulesClient& client, const proto::Bytes32& network) {
  const names::Link link{client, network};
  auto opening = names::open_map_follower(link, client.limit, false);
  auto follower = co_await std::move(opening);
  if (!follower) co_return fail(std::move(follower).error());
  auto waiting = follower->next();
  auto map = co_await with_timeout(real_clock(), client.limit, std::move(waiting));
  // The opening and the wait for the first map are each given client.limit. A wait that runs out
  // becomes control_no_answer_text, which read_plain_state recognises by its text, so both places
  // must use the same constant.
  if (!map && map.error() == deadline_elapsed()) co_return fail(std::string(control_no_answer_text));
  co_return map;
}

// A refusal or a message of the exchange, as opposed to a failure with a cause.
// The network's name as the control plane shows it on the watch stream's
// first state (Whoami names the network by its id only).
Task<Result<std::string>> network_name(const RulesClient& client, const proto::DeviceInfo& info) {
  std::string protocol(control_protocol_name);
  auto conn = co_await connect_control_plane(client, std::move(protocol));
  if (!conn) co_return fail(std::move(conn).error());
  WatchStartArgs args;
  args.device = client.endpoint->id();
  // The device's own description as the control plane holds it: the watch
  // does not change it.
  args.info = info;
  args.first_event_limit = client.limit;
  auto watch = co_await start_control_watch(std::move(*conn), std::move(args));
  if (!watch) co_return fail(std::move(watch).error());
  const auto* state = std::get_if<proto::watch_event::Snapshot>(&watch->first);
  if (!state) co_return fail("unexpected response: " + proto::diag_text(watch->first));
  co_return state->network;
}

bool plain_text(const Error& error) { return error.causes().empty(); }

// The plain state of one attempt, as the overview version 1 is built from.
Task<Result<proto::Overview>> read_plain_state(const RulesClient& client, const proto::Bytes32& network) {
  // The questions are asked one after another, so the parts may come from different moments; a
  // change in between shows only when the proposal is answered. The first failure ends the
  // attempt, and no half-filled overview gets out.
  proto::Overview o;
  o.viewer = client.endpoint->id();
  // Every argument is named: g++ 12 destroys temporaries of a co_await expression twice.
  const proto::ControlRequestKind whoami = proto::control_request::Whoami{};
  auto me = co_await ask_control_for<proto::control_answer::Me>(client, whoami);
  if (!me) co_return fail(std::move(me).error());
  const proto::Device& device = me->device;
  // Checked before the rest of the state is asked for, and all three must hold. An admin's app
  // that is still Pending is refused just as a member's app is.
  if (device.kind != proto::DeviceKind::Client || device.role != proto::Role::Admin ||
      device.status != proto::DeviceStatus::Active) {
    co_return fail("only admin devices can do this");
  }
  auto name = co_await network_name(client, device.info);
  if (!name) co_return fail(std::move(name).error());
  o.network = std::move(*name);
  const proto::ControlRequestKind list_devices = proto::control_request::ListDevices{};
  auto devices = co_await ask_control_for<proto::control_answer::Devices>(client, list_devices);
  if (!devices) co_return fail(std::move(devices).error());
  o.devices = std::move(devices->devices);
  const proto::ControlRequestKind list_users = proto::control_request::ListUsers{};
  auto users = co_await ask_control_for<proto::control_answer::Users>(client, list_users);
  if (!users) co_return fail(std::move(users).error());
  o.users = std::move(users->users);
  const proto::ControlRequestKind list_rules = proto::control_request::ListRules{};
  auto rules = co_await ask_control_for<proto::control_answer::Rules>(client, list_rules);
  if (!rules) co_return fail(std::move(rules).error());
  o.rules = std::move(rules->rules);
  // Kept under a name because settings_taken needs the request again, beside the answer.
  const proto::control_request::ChangeSettings read_only{};
  const proto::ControlRequestKind read_settings = read_only;
  auto settings = co_await ask_control_for<proto::control_answer::Settings>(client, read_settings);
  if (!settings) co_return fail(std::move(settings).error());
  auto taken = settings_taken(read_only, *settings);
  if (!taken) co_return fail(std::move(taken).error());
  o.settings = std::move(*taken);

  const proto::NetworkRequest list_ports = proto::network_request::ListPortRules{};
  auto ports = co_await ask_network(client, list_ports, client.limit);
  if (!ports) co_return fail(std::move(ports).error());
  auto* port_rules = std::get_if<proto::port_rules_answer::PortRules>(&*ports);
  if (!port_rules) co_return fail("unexpected response: " + proto::diag_text(*ports));
  o.port_rules = std::move(port_rules->rules);
  const names::Link link{client, network};
  auto dns = co_await names::get_dns_settings(link);
  if (!dns) co_return fail(std::move(dns).error());
  o.dns = std::move(*dns);

  if (auto state = co_await rules_state(client, network); !state) co_return fail(std::move(state).error());
  auto map = co_await first_map(client, network);
  if (!map) {
    // Two kinds of error go out as they are: the time limit and a message without causes. An error
    // that carries a cause gets the hint about an update as context.
    if (map.error().message() == control_no_answer_text || plain_text(map.error()))
      co_return fail(std::move(map).error());
    co_return fail(
        std::move(map).error().context("the control plane does not give out addresses; it may need an update"));
  }
  o.map = std::move(*map);
  co_return o;
}

// Step 11: this device's version 1 (with this recovery key) is the network's.
Task<RulesPtr> own_first_version(const RulesClient& client, const proto::Bytes32& network,
                                 const std::optional<Recovery>& recovery) {
  // Without a code this stays empty instead of becoming a key of zeros, so publish_rules can tell
  // the two apart. Callers take an empty pointer as "not this device's version" and then report
  // their own error.
  const std::optional<proto::Bytes32> expected =
      recovery ? std::optional<proto::Bytes32>(recovery->public_key) : std::nullopt;
  co_return co_await publish_rules(client, network, expected);
}

}  // namespace

// The coroutine keeps client and network as references, so both must outlive the task. The code is
// taken by value and lives in the coroutine itself.
Task<Result<RulesPtr>> turn_on_signed_rules(const RulesClient& client, const proto::Bytes32& network,
                                            std::optional<std::string> recovery_code) {
  std::optional<Recovery> recovery;
  if (recovery_code) {
    auto keys = recovery_keys(*recovery_code);
    if (!keys) co_return fail(std::move(keys).error());
    recovery = Recovery{keys->public_key, keys->pq_key_id};
  }
  const proto::Bytes32 device = client.endpoint->id();
  auto keeper = rules::shared_keeper(device, network, std::nullopt);
  bool known_signed = rules::keeper_has_rules(*keeper);
  {
    // The block ends before the next co_await, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(keeper->state_mutex);
    // A keeper with a load error counts as signed: no new first version is proposed over rules it
    // could not load.
    known_signed = known_signed || keeper->state.load_error.has_value();
  }
  // Becomes true only for can_be_signed. With not_known a version is proposed all the same, but
  // record_pq_keys and the state given to the keeper get false.
  bool sealing = false;
  if (!known_signed) {
    auto fetched = co_await fetch_signed_rules(client);
    if (!fetched) co_return fail(std::move(fetched).error());
    switch (*fetched) {
      case SignedRulesOutcome::no_answer:
        co_return fail("the control plane of this network does not know signed rules; it needs an update");
      case SignedRulesOutcome::signed_rules: known_signed = true; break;
      case SignedRulesOutcome::can_be_signed: sealing = true; break;
      case SignedRulesOutcome::not_known: sealing = false; break;
    }
  }

  Result<RulesPtr> lost = fail("no version was proposed");
  for (std::size_t attempt = 0; !known_signed; ++attempt) {
    // Nothing in the loop changes known_signed, so it ends only by a co_return. Five answers of
    // Behind 0 use up attempts 0 to 4; the sixth pass stops here, before the state is read again.
    if (attempt == turn_on_attempts) co_return fail("the network keeps changing; try again in a moment");
    auto state = co_await read_plain_state(client, network);
    if (!state) co_return fail(std::move(state).error());
    auto draft = rules::first_signed_rules(*state, device, rules::unix_now_ms());
    if (!draft) co_return fail(std::move(draft).error());
    if (recovery) {
      // The recovery values must be in the draft before make_next_version signs it; the same holds
      // for record_pq_keys.
      draft->header_recovery = recovery->public_key;
      draft->pq_recovery = recovery->pq_key_id;
    }
    rules::record_pq_keys(*draft, client.endpoint->secret_key(), sealing, {});
    auto version = rules::make_next_version(std::move(*draft), nullptr, client.endpoint->secret_key());
    if (!version) co_return fail(std::move(version).error());
    // A result can succeed and still hold no version, so this is checked apart from the error.
    if (!*version) co_return fail("there are no rules");

    // The connect apart from the exchange: a connect that fails stored
    // nothing, an exchange that fails may have.
    auto conn = co_await connect_topic(client, trust_protocol_name, client.limit);
    if (!conn) co_return fail(std::move(conn).error());
    const proto::TrustRequest propose = proto::trust_request::Propose{
        proto::RulesVersions{(*version)->headers, (*version)->document, (*version)->directory, (*version)->seals}};
    auto asking = ask_topic_body(**conn, proto::encode_body(propose), client.limit);
    auto body = co_await std::move(asking);
    (*conn)->close(0, "done");
    // The empty failure is only a start value; both branches replace it. An answer that cannot be
    // decoded counts as a failed exchange too, because the service may have stored the version
    // before it replied.
    Result<proto::TrustAnswer> answer = fail("");
    if (body) {
      auto decoded = proto::decode_body<proto::TrustAnswer>(*body);
      answer = decoded ? Result<proto::TrustAnswer>(std::move(*decoded))
                       : Result<proto::TrustAnswer>(fail(answer_decode_error(decoded.error(), topic_question)));
    } else {
      answer = fail(std::move(body).error());
    }
    if (!answer) {
      // The version may have got in: only the control plane's newest says.
      if (auto own = co_await own_first_version(client, network, recovery); own) co_return own;
      co_return fail(std::move(answer).error());
    }
    if (auto* refused = std::get_if<proto::trust_answer::Refused>(&*answer)) co_return fail(refused->error.message);
    if (std::holds_alternative<proto::trust_answer::Done>(*answer)) {
      // Put together from what was sent, so no further question is needed. If the keeper then
      // fails to accept it, the call fails although the control plane already has the version.
      proto::TrustState made;
      made.headers = (*version)->headers;
      made.document = (*version)->document;
      made.directory = (*version)->directory;
      made.seals = (*version)->seals;
      made.sealing = sealing;
      if (auto kept = rules::keeper_accept_versions(*keeper, made); !kept) co_return fail(std::move(kept).error());
      auto rules = rules::keeper_rules(*keeper);
      if (!rules) co_return fail("the rules were not kept");
      co_return rules;
    }
    if (auto* behind = std::get_if<proto::trust_answer::Behind>(&*answer)) {
      // Number 0 means that no version is stored yet, so a new attempt makes sense. A number of 1
      // or more means another version got in first, and a first version can no longer be proposed.
      if (behind->number == 0) continue;
      co_return fail("another admin just signed the rules of this network");
    }
    co_return fail(unexpected_answer(*answer));
  }
  // Reached only when the network was known as signed before the loop. The same device calling
  // again with the same code gets its version 1 back without a proposal, while a second admin's
  // device gets the signed_already text.
  if (auto own = co_await own_first_version(client, network, recovery); own) co_return own;
  co_return fail(std::string(signed_already));
}

}  // namespace quorvel::mesh::trust
