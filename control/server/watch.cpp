#include "control/server/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <mutex>
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/server/caller.hpp"
#include "control/server/families.hpp"
#include "control/server/frames.hpp"
#include "control/server/presence.hpp"
#include "control/server/relay_news.hpp"
#include "control/server/reports.hpp"
#include "control/server/rows_cache.hpp"
#include "control/server/shared_views.hpp"
#include "control/server/twin_keys.hpp"
#include "control/server/watch_costs.hpp"
#include "control/server/watch_wakes.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/report_cleaning.hpp"
#include "control/store/watch_streams.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

constexpr auto longest_wait = std::chrono::milliseconds(600'000);

Task<Result<void>> send_body(SendStream& send, const std::vector<std::uint8_t>& body) {
  auto wrote = co_await proto::write_frame(send, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return Result<void>{};
}

Task<Result<void>> send_event(SendStream& send, const proto::WatchEvent& event) {
  co_return co_await send_body(send, proto::encode_body(event));
}

// Sends `event`, then finishes the stream and lets the device take it.
Task<Result<void>> send_last(ControlServer server, SendStream& send, proto::WatchEvent event) {
  auto sent = co_await send_event(send, event);
  if (!sent) co_return sent;
  co_return co_await finish_answer(server.clock(), send);
}

// The run-as data of a machine: the policy as a byte string, then the
// passwords sealed to it; empty when both are.
store::StoreResult<std::vector<std::uint8_t>> run_as_field(const ControlServer& server, const Caller& caller,
                                                           const WatchRows& watch) {
  std::vector<std::uint8_t> policy;
  if (!watch.is_signed) policy = watch.run_as_policy;
  std::vector<proto::SealedPassword> sealed;
  if (watch.sealed.unreadable.count(caller.device.id)) {
    // Read on its own, so that the watch ends with the store's own words.
    auto locked = server.lock_store();
    auto read = store::store_sealed_passwords(locked, caller.device.id);
    if (!read) return unexpected<store::StoreError>(std::move(read).error());
    sealed = std::move(*read);
  } else if (auto it = watch.sealed.by_device.find(caller.device.id); it != watch.sealed.by_device.end()) {
    sealed = it->second;
  }
  if (policy.empty() && sealed.empty()) return std::vector<std::uint8_t>{};
  auto out = proto::encode_body(policy);
  auto rest = proto::encode_body(sealed);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Result<proto::watch_event::Snapshot> build_state(const ControlServer& server, const Caller& caller,
                                                 const WatchInputs& inputs) {
  proto::watch_event::Snapshot state;
  state.network = caller.network_name;
  state.device = caller.device;
  state.devices = caller_view(server, *inputs.rows, caller);
  state.relays = inputs.watch->relays.relays;
  state.fallback = inputs.watch->relays.fallback;
  if (caller.device.kind == proto::DeviceKind::Agent) {
    auto run_as = run_as_field(server, caller, *inputs.watch);
    if (!run_as) return fail(run_as.error().display());
    state.policy = std::move(*run_as);
  }
  state.reports = inputs.watch->reports;
  return state;
}

// The caller as caller_device reads it, from the rows where they hold it
// (a device that left the network is read from the store).
Refusable<Caller> watch_caller(const ControlServer& server, const NetworkRows& rows, const EndpointId& peer) {
  if (const auto* stored = rows.find(peer)) return as_caller(server, *stored);
  return caller_device(server, peer);
}

// The refusal of a device whose key runs elsewhere too, noted; said at WARN
// when the note is new, the watches that show the device told.
void refuse_twin(const ControlServer& server, const Caller& caller, const TwoPlaces& places) {
  const auto& device = caller.device;
  const bool fresh = server.part<TwinNotes>()->note(
      device.id, caller.network, proto::watch_event::Twin{device.id, places.served, places.refused},
      server.clock().steady_now());
  if (!fresh) {
    log().debug("refused a watch of a key that runs elsewhere too device={} served={} refused={}", device.name,
                places.served, places.refused);
    return;
  }
  log().warn("the key of {} runs on two computers, at {} and at {}: the control plane serves the one at {} and "
             "refuses the one at {} while both run; {}",
             device.name, places.served, places.refused, places.served, places.refused,
             proto::join_copy_advice(device.kind, device.name, caller.network_name));
  announce_device_change(server, caller.network, device.id);
}

Duration wait_until_expiry(std::uint64_t cycle_ms, std::optional<std::uint64_t> next) {
  if (!next || *next < cycle_ms) return longest_wait;
  const std::uint64_t ms = *next - cycle_ms;
  if (ms >= static_cast<std::uint64_t>(longest_wait.count())) return longest_wait;
  return std::chrono::milliseconds(ms + 1);
}

}  // namespace

// Which changes of single devices (their last-seen times, information,
// presence or addresses) can change the state a watch sent last. Such a
// change neither adds a device to the network nor changes its rights or
// status, so a machine that was not shown the device is not shown it now;
// a person's device sees every device whole. Likewise a device that joined
// comes into a machine's view only as an active client or by the signed
// rules: the join of a machine (where no signed rules decide) or of a
// pending device wakes the persons' watches and its own, not the machines'.
// The watch asks it of every notice it reads; whom a notice wakes follows
// the same judgement (watch_wakes.hpp).
struct WatchInterest {
  WatchInterest(EndpointId self_id, std::shared_ptr<WatchWakes> wake_index)
      : self(self_id), index(std::move(wake_index)) {}

  bool shows(const EndpointId& id) const {
    if (id == self) return true;
    return all || std::binary_search(shown.begin(), shown.end(), id);
  }
  // Whether the notice can change what this watch of `network` sent last.
  bool wants(const NetworkChange& change, const std::string& network) const {
    if (change.network != network) return false;
    if (change.device) return shows(*change.device);
    if (change.joined) return change.joined->machines_may_see || shows(change.joined->id);
    return true;
  }
  void sent(const proto::WatchEvent& event) {
    const auto* state = std::get_if<proto::watch_event::Snapshot>(&event);
    std::vector<EndpointId> ids;
    const bool every = !state || state->device.kind != proto::DeviceKind::Agent;
    if (!every) {
      ids.reserve(state->devices.size());
      for (const auto& d : state->devices) ids.push_back(d.id);
      std::sort(ids.begin(), ids.end());
    }
    if (every == all && ids == shown) return;
    index->show(*entry, every, ids);
    all = every;
    shown = std::move(ids);
  }

  const EndpointId self;
  const std::shared_ptr<WatchWakes> index;
  std::shared_ptr<WatchWakes::Entry> entry;
  // Used by the watch alone.
  bool all = true;
  std::vector<EndpointId> shown;  // ascending
};

Task<Result<void>> serve_watch(ControlServer server, EndpointId peer, std::weak_ptr<p2p::Connection> conn,
                               proto::DeviceInfo info, SendStream& send, RecvStream& recv) {
  auto first = caller_device(server, peer);
  if (!first) {
    proto::WatchEvent event = proto::watch_event::Error{std::move(first).error()};
    co_return co_await send_last(server, send, std::move(event));
  }
  const std::string network = first->network;
  // Registered before the look at the others: of two that start at once,
  // the later one sees the earlier.
  auto registration = server.inner().streams.open(peer, network, conn);
  if (auto places = co_await served_elsewhere(server, *registration)) {
    server.inner().streams.close(registration);
    refuse_twin(server, *first, *places);
    proto::WatchEvent event =
        proto::watch_event::Error{twin_refusal(first->device.kind, first->device.name, first->network_name, *places)};
    co_return co_await send_last(server, send, std::move(event));
  }
  if (server.inner().streams.of_device(peer).size() == 1 &&
      server.part<TwinNotes>()->forget(peer, server.clock().steady_now()))
    announce_device_change(server, network, peer);
  {
    auto locked = server.lock_store();
    auto stored = store::store_set_device_info(locked, peer, store::clean_device_info(info));
    if (!stored) log().warn("updating device info: {}", stored.error().display());
  }
  device_row_changed(server, network, peer);
  std::shared_ptr<Notifier> wake(registration, &registration->asks.wake);
  auto wakes = server.part<WatchWakes>();
  auto interest = std::make_shared<WatchInterest>(peer, wakes);
  auto watch_executor = co_await boost::asio::this_coro::executor;
  interest->entry = wakes->add(network, peer, wake, watch_executor);
  auto changes = server.inner().changes.subscribe_until_close(wake);
  PresenceGuard presence = mark_device_online(server, peer, network);

  auto queue = std::make_shared<ReportQueue>(wake);
  const std::size_t frame_limit = first->device.kind == proto::DeviceKind::Client ? client_report_frame_limit
                                                                                  : agent_report_frame_limit;
  auto reader = read_reports(server, recv, peer, first->device.name, server.limits().halves, frame_limit, queue);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(reader), boost::asio::detached);

  auto result = co_await run_watch_cycles(server, peer, network, send, *registration, changes, *interest, *queue,
                                       wake);

  // However the watch ended: the reader stops, the stream is withdrawn, the
  // device goes offline.
  queue->close();
  if (auto* quic = dynamic_cast<p2p::QuicRecvStream*>(&recv)) (void)quic->stop(0);
  co_await queue->reader_ended();
  server.inner().streams.close(registration);
  {
    auto locked = server.lock_store();
    auto withdrawn = store::store_withdraw_stream_halves(locked, peer, registration->id, server.now_ms());
    if (!withdrawn) log().warn("marking halves unknown: {}", withdrawn.error().display());
  }
  presence.release();
  co_return result;
}

Task<Result<void>> run_watch_cycles(ControlServer server, EndpointId peer, std::string network, SendStream& send,
                                    Stream& registration, Broadcast<NetworkChange>::Receiver& changes,
                                    WatchInterest& interest, ReportQueue& queue,
                                    const std::shared_ptr<Notifier>& wake) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<proto::WatchEvent> last;
  std::vector<proto::watch_event::Twin> told_twins;
  const auto costs = server.part<WatchCosts>();
  PhaseClock phases;
  bool noticed = false;  // this cycle follows notices of changes
  bool stopping = false;  // the server stops once this cycle has sent
  for (;;) {
    phases.restart();
    costs->cycles.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t cycle_ms = server.now_ms();
    auto inputs = watch_inputs(server, network, noticed);
    if (!inputs) co_return fail(inputs.error().message);
    auto caller = watch_caller(server, *inputs->rows, peer);
    proto::WatchEvent message = proto::watch_event::Gone{};
    if (!caller) {
      if (caller.error().code != ControlErrorCode::NotEnrolled) co_return fail(caller.error().message);
    } else {
      if (caller->network != network) co_return co_await finish_answer(server.clock(), send);
      auto state = build_state(server, *caller, *inputs);
      if (!state) co_return fail(std::move(state).error());
      message = std::move(*state);
    }
    phases.mark(costs->build_ns);
    const bool changed = !last || !(*last == message);
    if (!changed) phases.mark(costs->encode_ns);
    if (changed) {
      const auto body = proto::encode_body(message);
      phases.mark(costs->encode_ns);
      auto sent = co_await send_body(send, body);
      phases.mark(costs->send_ns);
      costs->sent.fetch_add(1, std::memory_order_relaxed);
      if (!sent) co_return sent;
      if (std::holds_alternative<proto::watch_event::Gone>(message)) {
        co_return co_await finish_answer(server.clock(), send);
      }
      if (!last && caller->device.kind == proto::DeviceKind::Agent) {
        store::StoreResult<std::pair<std::uint64_t, std::uint64_t>> position = [&] {
          auto locked = server.lock_store();
          return store::store_audit_position(locked, network, peer);
        }();
        if (!position) co_return fail(position.error().display());
        proto::WatchEvent ship = proto::watch_event::AuditPosition{position->first, position->second, true};
        auto shipped = co_await send_event(send, ship);
        if (!shipped) co_return shipped;
      }
      interest.sent(message);
      last = std::move(message);
    }
    if (stopping) {
      // The device takes the last state before the server goes.
      if (changed) co_return co_await finish_answer(server.clock(), send);
      co_return Result<void>{};
    }
    // The keys of shown devices that run on two computers, when that changed.
    const auto twins = server.part<TwinNotes>()->shown(
        network, [&](const EndpointId& id) { return interest.shows(id); }, server.clock().steady_now());
    if (twins.twins != told_twins) {
      proto::WatchEvent told = proto::watch_event::Twins{twins.twins};
      auto sent = co_await send_event(send, told);
      if (!sent) co_return sent;
      told_twins = twins.twins;
    }
    const std::optional<std::uint64_t> next = inputs->rows->next_expiry(cycle_ms);
    SteadyTime deadline = server.clock().steady_now() + wait_until_expiry(cycle_ms, next);
    if (twins.first_lapse) deadline = std::min(deadline, *twins.first_lapse);
    // The rows stay with the cache, not with a watch that waits: a machine's
    // watch sleeps through the changes it cannot see, and thousands of them
    // would each keep a version of the network's rows (a list of every
    // device) from the moment they last looked.
    *inputs = WatchInputs{};

    // Wait for the timer, a change of this network, a report or a report request.
    // One timer of the server's wakes the watch at its deadline.
    const auto due = server.inner().deadlines.wake_at(deadline, wake, executor);
    bool again = false;
    while (!again) {
      const auto epoch = wake->epoch();
      if (auto event = changes.try_recv()) {
        // Notices that came in a burst make one rebuild: take all that are
        // queued before building again.
        for (; event && !stopping; event = changes.try_recv()) {
          if (auto* change = std::get_if<NetworkChange>(&*event)) {
            again = again || interest.wants(*change, network);
          } else if (std::holds_alternative<Missed>(*event)) {
            again = true;
          } else {
            stopping = true;
          }
        }
        // A change told as the server stops still goes out (the relays
        // that a command set beside it, where the devices find it after
        // its restart); otherwise the watch ends now.
        if (stopping && !again) co_return Result<void>{};
        continue;
      }
      if (auto report = queue.try_pop()) {
        auto handled = handle_report(server, *caller, registration, std::move(*report));
        if (!handled) co_return handled;
        continue;
      }
      if (queue.done()) co_return Result<void>{};
      auto asks = registration.asks.take();
      if (!asks.empty()) {
        for (auto& other : asks) {
          proto::WatchEvent ask = proto::watch_event::ReportConnections{std::move(other)};
          auto sent = co_await send_event(send, ask);
          if (!sent) co_return sent;
        }
        continue;
      }
      if (server.clock().steady_now() >= deadline) break;
      co_await wake->wait(epoch);
    }
    noticed = again;
  }
}

Task<void> end_watches(ControlServer server, Duration limit) {
  (void)announce_relay_changes(server);
  server.inner().changes.close();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (server.inner().presence.size() > 0 && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace quorvel::server
