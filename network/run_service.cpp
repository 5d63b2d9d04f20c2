/*
 * Runs the service from claiming the local pipe to shutting down. It binds the pipe, loads the
 * membership and settings into one shared state, turns the network on, then serves local callers
 * and news from the control plane side by side until told to stop. The news loop and the switching
 * at start and end take the service lock, since they change the same state. At the end both loops
 * are finished before the network goes off.
 */
#include "network/run_service.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "crypto/endpoint_id.hpp"
#include "network/local_requests.hpp"
#include "network/network_switch.hpp"
#include "network/service_parts.hpp"
#include "network/service_reports.hpp"
#include "network/service_start.hpp"

namespace quorvel::network {

namespace {

const Logger log = log_for("quorvel_network::service");
constexpr auto bind_retry = std::chrono::seconds(1);
constexpr std::string_view not_joined_text =
    "this computer has not joined a network yet: the private network stays off until it joins one";

Task<void> follow_news(std::shared_ptr<SharedService> service, Channel<ControlNews> news) {
  // Stays valid for the whole loop because the coroutine's frame holds the shared pointer.
  SharedService& held = *service;
  for (;;) {
    auto item = co_await news.recv();
    if (!item) co_return;
    // Taken only once there is news, so waiting does not block others, and held until the item is
    // fully handled.
    auto guard = co_await held.lock.lock();
    co_await handle_control_news(held.state, *item);
  }
}

}  // namespace

// The listener and the group are taken by reference and must outlive this task; run_service
// declares both before the group that runs it.
Task<void> serve_local_pipe(ip::LocalListener& listener, std::shared_ptr<SharedService> service, TaskGroup& callers) {
  std::function<void(ip::LocalCaller, std::optional<Semaphore::Permit>)> serve =
      [&](ip::LocalCaller caller, std::optional<Semaphore::Permit>) {
        // Each caller gets a task of its own, so a slow request does not hold up accepting the
        // next.
        callers.spawn(handle_local_request(std::move(caller.socket), service), "local pipe caller");
      };
  co_await ip::accept_local_callers(listener, log, service->state.time(), std::move(serve));
}

// The caller must hold the service lock, as the network is switched and the state replaced here.
Task<void> handle_control_news(ServiceState& state, ControlNews news) {
  switch (news) {
    case ControlNews::relays_changed: {
      log.info("the network has other relays; connecting again");
      // Off before the reload, so that the network starts afresh with the new relays. If the
      // membership cannot be read, the one in memory stays and the network comes back with it.
      co_await turn_network_off(state);
      auto membership = mesh::load_membership(state.state_dir);
      if (membership) {
        state.membership = std::move(*membership);
      } else {
        log.warn("{}", membership.error().text());
      }
      co_await turn_network_on(state);
      break;
    }
    case ControlNews::known_again:
      log.info("the control plane knows this computer's network service again");
      co_await turn_network_on(state);
      break;
    case ControlNews::removed: {
      log.warn("{}", removed_text);
      // Must be worked out before the network goes off, as it asks the running network whether the
      // rules still list this device. If they do, the membership is kept and a task waits to be
      // known again; otherwise the network is left for good.
      const bool listed = state.membership && crypto::parse_endpoint_id(state.membership->control) &&
                          state.running && state.running->rules_list_device();
      if (listed) {
        co_await turn_network_off(state);
        auto waiting = state.parts->wait_until_known_again(state.state_dir, *state.membership, state.news_tx);
        // A task still held from earlier is stopped before the new one takes its place, so that
        // two do not wait at once.
        if (state.task) state.task->stop();
        state.task = std::move(waiting);
      } else {
        auto left = co_await leave_and_forget(state);
        if (!left) log.warn("{}", left.error().text());
      }
      // Set last because leave_and_forget clears the last error, which would wipe this text.
      state.last_error = std::string(removed_text);
      break;
    }
  }
}

Task<Result<void>> run_service(RunConfig config) {
  RunConfig cfg = std::move(config);
  Clock& clock = cfg.clock ? *cfg.clock : real_clock();
  // The pipe's lock is held for as long as the socket is served: a second
  // service on the same path stops here instead of removing our socket.
  InstanceLock pipe_lock;
  std::optional<ip::LocalListener> listener;
  bool warned = false;
  for (;;) {
    // The starting value is a filler that both branches below replace.
    Result<InstanceLock> bound = fail("not tried");
    if (auto made = make_pipe_dir(cfg.pipe); !made) {
      bound = fail(std::move(made).error());
    } else {
      bound = lock_pipe_path(cfg.pipe, program_name);
    }
    // Another service on this path does not go away by waiting, so this ends the run at once;
    // other errors are tried again each second.
    if (!bound && bound.error().kind() == ErrorKind::already_exists) co_return fail(std::move(bound).error());
    if (bound) {
      pipe_lock = std::move(*bound);
      auto listening = co_await ip::bind_local_pipe_for_users(cfg.pipe, cfg.allow);
      if (listening) {
        listener.emplace(std::move(*listening));
        break;
      }
      bound = fail(std::move(listening).error());
    }
    // Logged for the first failure only, or a long wait would repeat it each second.
    if (!warned) log.warn("waiting for {}: {}", cfg.pipe.string(), bound.error().text());
    warned = true;
    // Looked at once per round, so a stop during the sleep is noticed after it and ends the run
    // without an error.
    if (cfg.stop.get()) co_return Result<void>{};
    co_await clock.sleep(bind_retry);
  }
  Channel<ControlNews> news(news_room);
  auto membership = mesh::load_membership(cfg.state_dir);
  // Only a failed load ends the service. Having no membership is a normal state, in which the pipe
  // is still served.
  if (!membership) co_return fail(std::move(membership).error());
  const StoredSettings stored = load_stored_settings(cfg.state_dir);

  auto service = std::make_shared<SharedService>();
  ServiceState& state = service->state;
  state.state_dir = cfg.state_dir;
  state.net_pipe = cfg.net_pipe;
  state.pipe = cfg.pipe;
  state.allow = cfg.allow;
  state.membership = std::move(*membership);
  state.own_names.set(stored.own_names);
  state.subnets.set(stored.subnets);
  state.exit.set(stored.exit);
  state.trust_https.set(stored.trust_https);
  state.strict_subnets.set(stored.strict_subnets);
  // The same channel that follow_news reads below, so news sent through the state comes back to
  // this service's own loop.
  state.news_tx = news;
  state.enabled = !stored.off;
  auto executor = co_await boost::asio::this_coro::executor;
  // The cast holds only if this coroutine runs on an io_context's executor, which callers have to
  // ensure.
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
  state.parts = cfg.parts ? cfg.parts : service_network_parts(io);
  state.clock = cfg.clock;
  // Otherwise a service that has not joined yet would run without a word.
  if (!state.membership) log.info("{}", not_joined_text);
  {
    auto guard = co_await service->lock.lock();
    // A network that fails to start does not end the service: the error is kept in the state and
    // the pipe is served all the same.
    co_await turn_network_on(state);
  }

  // Kept apart from the loops' group, so closing that group does not close the one with requests
  // still being answered.
  TaskGroup callers(io);
  {
    TaskGroup loop(io);
    loop.spawn(serve_local_pipe(*listener, service, callers), "local pipe");
    loop.spawn(follow_news(service, news), "control news");
    auto stop = cfg.stop.reader();
    auto stopped = co_await stop.wait_for([](bool s) { return s; });
    (void)stopped;
    loop.close();
    // Must finish before the network goes off below; otherwise late news could turn it on again.
    co_await loop.join();
  }
  {
    auto guard = co_await service->lock.lock();
    co_await turn_network_off(state);
  }
  co_return Result<void>{};
}

}  // namespace quorvel::network
