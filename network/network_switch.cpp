/*
 * Turns the private network on and off and keeps the service's state, marker files and kill switch
 * in step with that. turn_network_on brings the running network in line with the membership and
 * the enabled flag, so set_network_on uses it for both directions. Turning off or leaving first
 * releases the kill switch, while a running network can still report on it, and only then closes
 * the network.
 */
#include "network/network_switch.hpp"

#include <unistd.h>

#include <chrono>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "network/kill_switch_exchange.hpp"
#include "network/service_reports.hpp"

namespace quorvel::network {

namespace {

const Logger log = log_for("quorvel_network::service");
constexpr auto kill_switch_limit = std::chrono::seconds(15);

// The caller must have checked that a membership is present; it is dereferenced here. The
// arguments are filled by position, so their order has to follow StartArgs.
Task<Result<std::unique_ptr<RunningNetwork>>> start_running(ServiceState& state) {
  auto key = crypto::load_device_key(state.state_dir);
  if (!key) co_return fail(std::move(key).error());
  auto control = crypto::parse_endpoint_id(state.membership->control);
  if (!control) co_return fail(std::move(control).error());
  StartArgs args{state.state_dir,   state.net_pipe,    *state.membership, *control,       state.own_names,
                 state.subnets,     state.exit,        state.trust_https, state.strict_subnets, state.news_tx};
  co_return co_await state.parts->start(args);
}

// Asks quorvel-net over its pipe directly, for when no running network is there to do it. Only a
// timeout gets its own text; other errors pass through.
Task<Result<void>> bounded_exchange(ServiceState& state) {
  auto exchange = kill_switch_off_exchange(state.net_pipe);
  auto done = co_await with_timeout(state.time(), kill_switch_limit, std::move(exchange));
  if (!done && done.error().kind() == ErrorKind::timed_out) co_return fail("quorvel-net does not answer");
  co_return done;
}

}  // namespace

Task<void> turn_network_on(ServiceState& state) {
  // The waiting task is stopped on each path, also when the network then stays off.
  if (state.task) {
    state.task->stop();
    state.task.reset();
  }
  if (!state.membership || !state.enabled) {
    co_await turn_network_off(state);
    co_return;
  }
  if (state.running) co_return;
  auto running = co_await start_running(state);
  if (!running) {
    const std::string text = running.error().text();
    log.warn("{}", text);
    state.last_error = text;
    co_return;
  }
  // On only once quorvel-net has its adapter up (the adapter report says so).
  log.info("the private network is starting network={}", state.membership->network);
  state.running = std::move(*running);
  state.last_error.reset();
}

Task<void> turn_network_off(ServiceState& state) {
  // Moved out before the wait, so the state already shows no running network while this one
  // closes.
  auto running = std::move(state.running);
  if (!running) co_return;
  co_await running->close();
  log.info("the private network is off");
}

Task<Result<void>> set_network_on(ServiceState& state, bool on) {
  if (!on) co_await turn_kill_switch_off(state);
  // If the marker cannot be written, enabled and the network stay as they were, though a kill
  // switch turned off above stays off.
  auto marked = set_flag_file(state.state_dir, off_marker, !on);
  if (!marked) co_return fail(std::move(marked).error());
  state.enabled = on;
  co_await turn_network_on(state);
  co_return Result<void>{};
}

Task<Result<void>> leave_and_forget(ServiceState& state) {
  co_await turn_kill_switch_off(state);
  if (state.task) {
    state.task->stop();
    state.task.reset();
  }
  co_await turn_network_off(state);
  state.last_error.reset();
  co_return leave_network(state);
}

// Does nothing when no exit is chosen and exit_on is clear.
Task<void> turn_kill_switch_off(ServiceState& state) {
  ExitSetting current = state.exit.get();
  if (std::holds_alternative<ExitOff>(current.choice) && !current.exit_on) co_return;
  // exit_on is carried over: it is cleared below only after the exchange succeeded, so after a
  // failed one a later call does not return early but tries again.
  ExitSetting off{ExitOff{}, current.lan, current.exit_on};
  if (auto saved = save_exit_setting(state.state_dir, off); !saved) log.warn("{}", saved.error().text());
  state.exit.set(off);
  if (state.running) {
    RunningNetwork& running = *state.running;
    auto released = running.exit_released();
    auto waited = co_await with_timeout(state.time(), kill_switch_limit, std::move(released));
    if (!waited) log.warn("quorvel-net did not say that the kill switch is off");
    co_return;
  }
  auto exchanged = co_await bounded_exchange(state);
  if (!exchanged) {
    log.warn("could not turn the kill switch off: {}", exchanged.error().text());
    co_return;
  }
  ::unlink((state.state_dir / exit_on_marker).c_str());
  // Changes only this field, so that whatever else was set during the exchange is kept.
  state.exit.modify([](ExitSetting& setting) { setting.exit_on = false; });
}

}  // namespace quorvel::network
