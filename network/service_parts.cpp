/*
 * Builds the running network, joins a network, and answers from the kept map while nothing runs.
 * `start` makes the node, then the rules follower, then the engine, which takes the follower's
 * keeper, and last the tasks that follow the adapter and the control plane. What those tasks and
 * the engine publish sits in watch values, and the getters of `ServiceNetwork` read the newest of
 * them without waiting. `close` takes the pieces down again with the endpoint last, since the
 * others work over it.
 */
#include "network/service_parts.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/address_keeper.hpp"
#include "mesh/control/join_network.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "mesh/device_info.hpp"
#include "mesh/network_map_cache.hpp"
#include "mesh/node.hpp"
#include "mesh/trust/rules_follow.hpp"
#include "network/control_watch.hpp"
#include "network/engine.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;

namespace {

const Logger log = log_for("quorvel_network::service");
constexpr auto join_limit = std::chrono::seconds(30);
// The exit withdrawal asks quorvel-net without a running engine's answers.
constexpr auto net_link_texts_unknown = "the private network's adapter is not known yet";

// The executor must belong to an io_context: the query yields only the base execution context, and
// the cast down to io_context is not checked.
boost::asio::io_context& io_of(const boost::asio::any_io_executor& executor) {
  return static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
}

// The IPv6 address is computed from the map's ranges and this device's id, while the IPv4 address
// is taken over only when the map has one. `map_ipv4` keeps that difference, which `addresses`
// alone may not show.
MapView view_of(const proto::Map& map) {
  MapView view;
  view.dns_name = proto::private_dns_name(map, map.me);
  const auto v6 = proto::private_ipv6(map.ranges, map.me.id);
  std::copy_n(v6.octets().begin(), 16, view.addresses.v6.octets.begin());
  if (map.me.v4) view.addresses.v4 = *map.me.v4;
  view.map_ipv4 = map.me.v4;
  view.id_ipv6 = view.addresses.v6;
  return view;
}

// The log follows quorvel-net's side of the private network: the network is
// on once quorvel-net has its adapter up, and a network started while
// quorvel-net does not run carries nothing, which only this says.
Task<void> report_adapter(Watch<mesh::ip::AdapterStatus>::Reader states, std::string network) {
  // True while the last state seen was a working adapter, so that a change between two such states
  // logs nothing. The states failure "x", up, up, empty failure, up give the warning, "on",
  // nothing, nothing, and "on" again.
  bool ready = false;
  for (;;) {
    const auto status = states.get();
    if (const auto* failure = std::get_if<mesh::ip::LinkFailure>(&status)) {
      if (!failure->text.empty()) log.warn("the private network has no adapter: {}", failure->text);
      ready = false;
    } else if (!ready) {
      log.info("the private network is on network={}", network);
      ready = true;
    }
    if (!co_await states.changed()) co_return;
  }
}

// Lets the service hold a spawned wait as a WaitingTask: stopping it closes the group that the
// task runs in.
class TaskSlot final : public WaitingTask {
 public:
  explicit TaskSlot(boost::asio::io_context& io) : tasks(io) {}
  void stop() override { tasks.close(); }
  TaskGroup tasks;
};

// Put together in steps: the constructor sets only the endpoint and the task group, and
// `ServiceParts::start` fills `rules_` and `engine_` before anyone else gets the object. The
// getters that read `engine_` rely on that and do not check it.
class ServiceNetwork final : public RunningNetwork {
 public:
  ServiceNetwork(boost::asio::io_context& io, std::shared_ptr<p2p::Endpoint> endpoint)
      : endpoint_(std::move(endpoint)), tasks_(io) {}

  crypto::EndpointId device_id() const override { return endpoint_->id(); }

  std::pair<std::optional<MapView>, bool> map() override {
    const auto published = engine_->map.get();
    // Before the first map there is still a live flag to report, so it is returned without one.
    if (!published.map) return {std::nullopt, published.live};
    return {view_of(*published.map), published.live};
  }

  expected<AdapterState, std::string> adapter() override {
    const auto status = engine_->adapter.state.get();
    if (const auto* state = std::get_if<AdapterState>(&status)) return *state;
    const auto& failure = std::get<mesh::ip::LinkFailure>(status);
    // An empty failure text is replaced by a fixed one, so the error is never blank in a status.
    // `report_adapter` leaves the same empty failure out of the log.
    return unexpected<std::string>(failure.text.empty() ? std::string(net_link_texts_unknown) : failure.text);
  }

  std::optional<std::string> control_problem() override { return problem_.get(); }
  std::optional<std::string> network_name() override { return name_.get(); }
  bool server_answers() override { return answers_.get(); }
  bool net_unreached() override { return mesh::ip::out_of_reach(engine_->adapter.state.get()); }

  // Leaves `names` of the answer unset: `names_report` fills it from the setting, which also
  // exists while no network runs.
  ip::service_answer::NamesState names() override {
    const NamesView view = names_view(*engine_->names);
    ip::service_answer::NamesState out;
    out.second = view.has_settings;
    out.third = view.network_servers;
    out.number = view.blocked;
    out.texts = view.problems;
    return out;
  }
  RunningSubnets subnets() override { return engine_->subnets.get(); }

  // Until quorvel-net has reported an exit state, `routed` and `blocked` stay as the engine
  // published them.
  RunningExit exit() override {
    RunningExit out = engine_->exit.get();
    // quorvel-net's newest word on its routes; its problem text is already
    // among the engine's, which come first (the exit that does not answer,
    // the one no rule allows).
    if (auto state = engine_->adapter.exit.get()) {
      out.routed = state->routed;
      out.blocked = state->blocked;
    }
    return out;
  }

  bool rules_list_device() override {
    return rules_.keeper && mesh::trust::keeper_lists_device(*rules_.keeper, endpoint_->id());
  }

  // Waits until quorvel-net itself reports that it neither routes nor blocks for an exit; having
  // no report yet does not count as released. There is no time limit in here, so a caller that
  // cannot wait needs its own. False means the wait ended without such a report.
  Task<bool> exit_released() override {
    auto reader = engine_->adapter.exit.reader();
    auto released = co_await reader.wait_for([](const std::optional<ip::net_message::ExitState>& s) {
      return s && !s->routed && !s->blocked;
    });
    co_return released.has_value();
  }

  // The tasks go first because they follow the engine's adapter state and the control plane, and
  // the endpoint goes last because the rules follower and the engine were given it. Afterwards
  // `engine_` is null, so the getters that read it must not be called any more.
  Task<void> close() override {
    tasks_.close();
    if (rules_.task) rules_.task->close();
    engine_.reset();
    co_await endpoint_->close();
  }

  std::shared_ptr<p2p::Endpoint> endpoint_;
  mesh::trust::RulesFollow rules_;
  std::unique_ptr<EngineHandle> engine_;
  Watch<std::optional<std::string>> problem_{std::nullopt};
  Watch<std::optional<std::string>> name_{std::nullopt};
  Watch<bool> answers_{false};
  // As the last member it is destroyed first, before the watches handed to its control-plane task
  // and the engine whose adapter state it reports.
  TaskGroup tasks_;
};

class ServiceParts final : public NetworkParts {
 public:
  Task<Result<std::unique_ptr<RunningNetwork>>> start(const StartArgs& args) override {
    auto executor = co_await boost::asio::this_coro::executor;
    auto& io = io_of(executor);
    // The key and the control plane's id are checked before the node is made, so a failure here
    // has no endpoint to close.
    auto key = crypto::load_device_key(args.state_dir);
    if (!key) co_return fail(std::move(key).error());
    auto control = crypto::parse_endpoint_id(args.membership.control);
    if (!control) co_return fail(std::move(control).error());
    mesh::address_keeper().load_relay_addresses(args.state_dir / "relay-addresses");
    std::vector<std::string> protocols;
    // The endpoint and its connections keep to one lane and the engine's
    // packet work to another: on the shared threads each burst would wake
    // whichever thread is idle, and both would compete for one.
    auto node = co_await mesh::node_main(next_lane(io).get_executor(), std::move(protocols), *key, &args.membership);
    if (!node) co_return fail(std::move(node).error());
    auto running = std::make_unique<ServiceNetwork>(io, node->endpoint);

    mesh::RulesClient client;
    client.endpoint = node->endpoint;
    client.control = *control;
    client.name = args.membership.name;
    // A direct address that does not parse is left out instead of failing the start; the list may
    // end up empty.
    for (const auto& d : args.membership.control_addrs.direct) {
      if (auto a = p2p::SocketAddr::parse(d)) client.control_direct.push_back(*a);
    }
    const auto network = mesh::rules_network_id(args.membership.network, *control);
    running->rules_ = mesh::trust::start_rules_follow(io, client, network, args.state_dir, real_clock());

    EngineArgs engine;
    engine.endpoint = node->endpoint;
    engine.link = mesh::names::Link{client, network};
    engine.state_dir = args.state_dir;
    engine.net_pipe = args.net_pipe;
    // The rules follower has to be started before this point, since the engine gets the keeper it
    // made.
    engine.keeper = running->rules_.keeper;
    engine.names_switch = args.own_names;
    engine.subnets = args.subnets;
    engine.exit = args.exit;
    engine.lane = &next_lane(io);
    running->engine_ = run_engine(io, std::move(engine));
    running->tasks_.spawn(report_adapter(running->engine_->adapter.state.reader(), args.membership.network),
                          "adapter report");

    running->tasks_.spawn(
        follow_control_plane(node->endpoint, *control, args.state_dir, args.news, running->problem_, running->name_,
                             running->answers_),
        "control-plane watch");
    // Moving the pointer leaves the object where it is, so the watches handed to the tasks above
    // keep their place in memory.
    co_return std::unique_ptr<RunningNetwork>(std::move(running));
  }

  // Uses an endpoint of its own, made with the key of the request and closed again before the
  // result is returned. The 30 seconds of `join_limit` are handed to both the ticket exchange and
  // the join after it, not shared between them.
  Task<Result<JoinOutcome>> join(const JoinArgs& args) override {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::string> protocols;
    auto node = co_await mesh::node_with_relays(executor, std::move(protocols), args.ticket.relays, args.key);
    if (!node) co_return fail(std::move(node).error());
    const auto endpoint = node->endpoint;
    auto info = mesh::local_device_info();
    // A computer called "laptop" joins as "laptop-network", which tells the service's device from
    // others of the same host.
    info.hostname += "-network";
    // Only a starting value: both branches below replace it.
    Result<mesh::JoinedNetwork> joined = fail("not joined");
    auto answer = co_await mesh::ticket_join(real_clock(), *endpoint, args.ticket, info, join_limit);
    if (!answer) {
      joined = fail(std::move(answer).error().error);
    } else {
      const mesh::TicketControl control{args.ticket.control, args.ticket.control_addrs, args.ticket.trust};
      proto::ControlAnswer control_answer(std::move(*answer));
      joined = co_await mesh::join_network(std::move(control_answer), control, args.folder, endpoint, join_limit);
    }
    // Closed before the outcome is looked at, so a failed join does not leave the endpoint open
    // either.
    co_await endpoint->close();
    if (!joined) co_return fail(std::move(joined).error());
    co_return JoinOutcome{joined->network, joined->device.name};
  }

  std::unique_ptr<WaitingTask> wait_until_known_again(const fs::path& state_dir, const mesh::Membership& membership,
                                                      Channel<ControlNews> news) override {
    auto slot = std::make_unique<TaskSlot>(*io_);
    // The namespace is spelled out because the plain name would find this method instead of the
    // free function.
    slot->tasks.spawn(network::wait_until_known_again(state_dir, membership, std::move(news)), "known again");
    return slot;
  }

  std::optional<MapView> saved_map(const fs::path& state_dir, const crypto::EndpointId& control) override {
    auto map = mesh::read_network_map(state_dir, control);
    if (!map) return std::nullopt;
    return view_of(*map);
  }

  // Set by `service_network_parts`; `wait_until_known_again` uses it unchecked. The io_context
  // must outlive the parts, which keep only its address.
  boost::asio::io_context* io_ = nullptr;
};

}  // namespace

std::shared_ptr<NetworkParts> service_network_parts(boost::asio::io_context& io) {
  auto parts = std::make_shared<ServiceParts>();
  parts->io_ = &io;
  return parts;
}

}  // namespace quorvel::network
