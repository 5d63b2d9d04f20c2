#include "daemon/run/run_daemon.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "base/instance_lock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/start_up_pages.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "base/version.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/agent_logging.hpp"
#include "daemon/https/front.hpp"
#include "daemon/https/obtain_certificate.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/offers/exit_offer_tasks.hpp"
#include "daemon/offers/subnet_offer_tasks.hpp"
#include "daemon/run/agent.hpp"
#include "daemon/run/allowed_ports.hpp"
#include "daemon/run/behind.hpp"
#include "daemon/run/control_session.hpp"
#include "daemon/run/membership_watch.hpp"
#include "daemon/run/network_rules.hpp"
#include "daemon/run/refusals.hpp"
#include "daemon/run/rules_questions.hpp"
#include "daemon/packets/ip_handler.hpp"
#include "daemon/packets/packets_task.hpp"
#include "daemon/run/served_protocols.hpp"
#include "daemon/shells/shell_service.hpp"
#include "daemon/state_files.hpp"
#include "mesh/address_keeper.hpp"
#include "mesh/endpoint_builder.hpp"
#include "mesh/membership.hpp"
#include "mesh/node.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/router.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr auto relay_wait = std::chrono::seconds(15);
// Open work gets this long to end on its own when the daemon stops, so that
// a stop takes well under two seconds.
constexpr auto stop_grace = std::chrono::milliseconds(300);

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Loads what the last run cached of the control plane's lists.
void load_cached_access(const Agent& agent, const fs::path& state_dir, const proto::EndpointId& control) {
  ControlPeers cached = load_control_peers(state_dir);
  agent.trust->set_control_peers(std::move(cached.permissions));
  agent.trust->set_control_expiries(std::move(cached.expires_ms));
  agent.trust->run_as().set_run_as_machine(agent.secret->public_key());
  RunAsFile run_as = read_run_as_file(state_dir);
  agent.trust->run_as().set_control_run_as(std::move(run_as.delivery), std::move(run_as.tags));
  auto ports = load_control_ports(state_dir, control);
  if (ports && !ports->empty()) {
    agent.trust->set_allowed_ports(std::move(*ports));
  } else {
    agent.trust->set_ports_off();
  }
}

Task<void> wait_set(Watch<bool> flag) {
  auto reader = flag.reader();
  (void)co_await reader.wait_for([](bool set) { return set; });
}

// The control session's notices that the round ends.
Task<void> wait_round_notice(Watch<bool> relays_changed, Watch<bool> back_on_relays) {
  (void)co_await detail::race_first(wait_set(std::move(relays_changed)), wait_set(std::move(back_on_relays)));
}

Task<void> never_ends() {
  Watch<bool> never{false};
  auto reader = never.reader();
  (void)co_await reader.wait_for([](bool set) { return set; });
}

}  // namespace

Task<Result<RoundEnd>> serve_agent(Runtime& runtime, const RunOptions& options, std::shared_ptr<Sessions> shells) {
  const fs::path& state_dir = options.state_dir;
  auto key = crypto::load_device_key(state_dir);
  if (!key) co_return fail(std::move(key).error());
  auto membership = mesh::load_membership(state_dir);
  if (!membership) co_return fail(std::move(membership).error());
  auto trusted = read_trusted_peers(state_dir);
  if (!trusted) co_return fail(std::move(trusted).error());
  if (!*membership && trusted->empty()) {
    std::fputs(
        "warning: not in a network and no trusted peers; every caller will be rejected\n"
        "         join one with `quorveld join <ticket>`\n",
        stderr);
  }

  const fs::path audit_path = state_dir / audit_log_file_name;
  auto audit = check_audit_log(audit_path, *key);
  if (!audit) co_return fail(std::move(audit).error().context("opening the audit log " + audit_path.string()));

  mesh::address_keeper().load_relay_addresses(state_dir / "relay-addresses");
  const mesh::Membership* member = *membership ? &**membership : nullptr;
  // The endpoint and its connections keep to one lane: the private
  // network's packet work runs on another beside it and wakes it once a
  // burst, which on a thread of the shared pool would wake whichever
  // thread is idle and move the connection's state between processors.
  auto node = co_await mesh::node_main(next_lane(runtime.io()).get_executor(), served_protocol_names(), *key, member);
  if (!node) co_return fail(std::move(node).error());
  std::shared_ptr<p2p::Endpoint> endpoint = node->endpoint;

  auto background = std::make_shared<TaskGroup>(runtime.io());
  TaskGroup members(runtime.io());
  Agent agent = new_agent(std::move(*trusted), std::chrono::seconds(options.detach_grace_secs), *audit, background);
  if (shells) agent.sessions = std::move(shells);
  agent.secret = *key;
  agent.state_dir = state_dir;
  agent.files = files::new_files_state(state_dir);
  agent.admin = std::make_shared<files::Admin>(state_dir);
  agent.transfer_idle = std::chrono::seconds(options.transfer_idle_secs);
  agent.extra_serial_ports = options.serial_ports;
  agent.sysfs = options.sysfs;
  background->spawn(reap_detached_shells(agent.sessions, agent.audit), "shell reaper");
  agent.awake = std::make_shared<Awake>(state_dir / keep_awake_file_name);
  co_await run_blocking([&] { agent.awake->restore(); });
  agent.reporter = mesh::halves_registry(*endpoint, runtime.io().get_executor());

  Watch<bool> relays_changed{false};
  Watch<bool> back_on_relays{false};
  std::shared_ptr<p2p::ProtocolHandler> rules_service;
  std::shared_ptr<upgrade::Machine> updates;
  NetworkRules rules;
  Packets packets{.agent = agent,
                  .own = Watch<std::vector<proto::IpAddr>>(),
                  .forwarder = std::make_shared<Forwarder>(new_forwarder(agent.trust, agent.audit, agent.tasks))};
  proto::EndpointId control{};
  if (member) {
    auto parsed = crypto::parse_endpoint_id(member->control);
    if (!parsed) co_return fail(std::move(parsed).error());
    control = *parsed;
    load_cached_access(agent, state_dir, control);
    mesh::RulesClient client;
    client.endpoint = endpoint;
    client.control = control;
    // The endpoint knows the control plane's addresses from the membership.
    client.keeper_followed = true;
    client.name = member->name;
    // What this machine offers, told to the control plane and followed by
    // the rules: an approval gives nothing that is not offered here.
    OfferWatches offers{load_subnet_offers(state_dir, client, members), start_exit_offer(state_dir, client, members)};
    rules = start_network_rules(runtime.io(), client, mesh::rules_network_id(member->network, control), agent,
                                state_dir, members, std::move(offers));
    rules_service = std::make_shared<RulesService>(rules.keeper, *key);
    auto update_options = this_program_updates(state_dir);
    if (!update_options) co_return fail(std::move(update_options).error());
    updates = std::make_shared<upgrade::Machine>(endpoint, mesh::ControlAddress{control, {}}, rules.keeper, agent,
                                                 std::move(*update_options));
    members.spawn(check_run_as_accounts(state_dir, agent.trust), "run-as accounts");
    members.spawn(sync_allowed_ports(client, rules.keeper, agent.trust, state_dir), "allowed ports");
    members.spawn(
        run_control_session(
            ControlSession{endpoint, agent, state_dir, control, rules.keeper, relays_changed, back_on_relays}),
        "control session");
    auto& packet_lane = next_lane(runtime.io());
    start_packets_task(members, PacketsStart{packets, client, rules.keeper, options.net_pipe, state_dir, &packet_lane});
    members.spawn(https::obtain_machine_certificate(state_dir, rules.keeper, client), "machine certificate");
    members.spawn(https::run_https_front(https::FrontInputs{state_dir, rules.keeper, packets.own, client, agent.tasks}),
                  "HTTPS front");
  }

  // From the round's start, with the trust state as the caches and the
  // rules give it: shells kept from the last round are watched before any
  // connection of this one comes.
  start_revocation_watch(agent);

  p2p::Router router(runtime.io().get_executor(), endpoint);
  register_protocols(router, agent, rules_service, updates, std::make_shared<IpLinks>(packets),
                     std::make_shared<BehindService>(new_hosts(agent, *packets.forwarder)));
  router.start();

  // A stop meanwhile ends the wait: a network that reaches no relay must
  // not hold the daemon up for the rest of it.
  bool stopped_early = false;
  if (!endpoint->relays().empty()) {
    bool reached = false;
    auto wait = [](std::shared_ptr<p2p::Endpoint> endpoint, bool& reached) -> Task<void> {
      auto answer = co_await with_timeout(relay_wait, p2p::home_relay_reached(std::move(endpoint)));
      reached = answer && *answer;
    };
    stopped_early = !co_await detail::race_first(wait(endpoint, reached), runtime.shutdown().wait());
    if (!stopped_early && !reached)
      log().warn("no relay reachable yet; serving on direct addresses and retrying in the background");
  }

  // Stopped before it served: no banner says that it serves.
  if (!stopped_early) {
    const std::string id = crypto::format_endpoint_id(endpoint->id());
    print_line(fmt::format("quorveld {} serving as {}", version_text, id));
    log().info("serving id={}", id);
    if (!member) {
      print_line("network: none");
    } else {
      print_line(fmt::format("network: {} (as {}), control plane {}", member->network, member->name, member->control));
      // No relays are built in to stand in for a list the network did not give.
      // The output is a journal or a log file: the relays go by their
      // addresses, without their access keys.
      print_line(member->relays.empty() ? std::string("relays: none")
                                        : "relays: " + p2p::relay::relay_addresses_text(member->relays));
      if (!member->fallback.empty())
        print_line("while none of them answers: " + p2p::relay::relay_addresses_text(member->fallback));
    }
    print_line(fmt::format("trusted peers: {} local, {} from the network  detached shells kept: {}s  (state: {})",
                           agent.trust->local().size(), agent.trust->allowed_peers().size(), options.detach_grace_secs,
                           state_dir.string()));
    background->spawn(
        []() -> Task<void> {
          co_await release_start_up_pages_when_quiet();
          co_await release_pages_again_when_quiet();
        }(),
        "start-up pages");
  }

  // `quorveld leave` from another process ends a member's round too.
  auto leaving =
      member ? wait_membership_ends(state_dir, member->control, member->network, real_clock()) : never_ends();
  bool left = false;
  auto member_ends = [](Task<void> relays, Task<void> leave, bool& gone) -> Task<void> {
    gone = !co_await detail::race_first(std::move(relays), std::move(leave));
  }(wait_round_notice(relays_changed, back_on_relays), std::move(leaving), left);
  const bool stopped = co_await detail::race_first(runtime.shutdown().wait(), std::move(member_ends));
  if (!stopped && left)
    log().info("this machine left its network; serving only the devices in trusted_peers from now on");

  members.close();
  background->close();
  if (rules.follow) rules.follow->close();
  auto down = co_await router.shutdown(stop_grace);
  co_await members.join();
  co_await background->join();
  if (rules.follow) co_await rules.follow->join();
  if (!down) co_return fail("shutdown: " + down.error().text());
  if (stopped) co_return RoundEnd::stopped;
  if (left) co_return RoundEnd::left_network;
  co_return back_on_relays.get() ? RoundEnd::back_on_relays : RoundEnd::relays_changed;
}

Task<Result<void>> run_daemon(Runtime& runtime, RunOptions options) {
  // One daemon per state folder: a second one would serve the same identity
  // and rewrite the first one's access lists under it.
  if (auto secured = prepare_state_dir(options.state_dir); !secured) co_return fail(std::move(secured).error());
  auto lock = lock_state_dir(options.state_dir, "quorveld");
  if (!lock) co_return fail(std::move(lock).error());
  init_agent_logging(options.state_dir, agent_program, agent_log_filter, true);
  // A stop that comes while the first round starts up ends it once its endpoint is
  // bound, also while it waits for a relay.
  runtime.shutdown_on_signals();
  const auto shells = std::make_shared<Sessions>(std::chrono::seconds(options.detach_grace_secs));
  for (;;) {
    auto served = co_await serve_agent(runtime, options, shells);
    if (!served) co_return fail(std::move(served).error());
    if (*served == RoundEnd::stopped) co_return Result<void>{};
    if (*served == RoundEnd::relays_changed) log().info("serving again on the network's new relays");
    // Out of the network, its peers' shells end with it.
    if (*served == RoundEnd::left_network)
      for (const auto& peer : shells->shell_peers()) shells->stop_peer_shells(peer);
  }
}

}  // namespace quorvel::daemon
