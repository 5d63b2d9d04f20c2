#include "control/server/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "control/server/caller.hpp"
#include "control/server/families.hpp"
#include "control/server/frames.hpp"
#include "control/server/presence.hpp"
#include "control/server/reports.hpp"
#include "control/server/rows_cache.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/watch_streams.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

constexpr auto longest_wait = std::chrono::milliseconds(600'000);

Task<Result<void>> send_event(SendStream& send, const proto::WatchEvent& event) {
  auto body = proto::encode_body(event);
  auto wrote = co_await proto::write_frame(send, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return Result<void>{};
}

// Sends `event`, then finishes the stream and lets the device take it.
Task<Result<void>> send_last(ControlServer server, SendStream& send, proto::WatchEvent event) {
  auto sent = co_await send_event(send, event);
  if (!sent) co_return sent;
  co_return co_await finish_answer(server.clock(), send);
}

proto::DeviceInfo cleaned(const proto::DeviceInfo& info) {
  constexpr std::size_t limit = 256;
  return proto::DeviceInfo{clean_text(info.hostname, limit), clean_text(info.os, limit), clean_text(info.arch, limit),
                           clean_text(info.version, limit)};
}

// The run-as data of a machine: the policy as a byte string, then the
// passwords sealed to it; empty when both are.
store::StoreResult<std::vector<std::uint8_t>> run_as_field(store::LockedStore& locked, const Caller& caller) {
  auto is_signed = store::store_has_signed_rules(locked, caller.network);
  if (!is_signed) return unexpected<store::StoreError>(std::move(is_signed).error());
  std::vector<std::uint8_t> policy;
  if (!*is_signed) {
    auto stored = store::store_run_as_policy(locked, caller.network);
    if (!stored) return unexpected<store::StoreError>(std::move(stored).error());
    policy = std::move(*stored);
  }
  auto sealed = store::store_sealed_passwords(locked, caller.device.id);
  if (!sealed) return unexpected<store::StoreError>(std::move(sealed).error());
  if (policy.empty() && sealed->empty()) return std::vector<std::uint8_t>{};
  auto out = proto::encode_body(policy);
  auto rest = proto::encode_body(*sealed);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Result<proto::watch_event::Snapshot> build_state(const ControlServer& server, const Caller& caller) {
  proto::watch_event::Snapshot state;
  state.network = caller.network_name;
  state.device = caller.device;
  auto view = network_view(server, caller);
  if (!view) return fail(view.error().message);
  state.devices = std::move(*view);
  auto relays = relays_for_network(server, caller.network);
  if (!relays) return fail(relays.error().message);
  state.relays = std::move(relays->relays);
  state.fallback = std::move(relays->fallback);
  auto locked = server.lock_store();
  if (caller.device.kind == proto::DeviceKind::Agent) {
    auto run_as = run_as_field(locked, caller);
    if (!run_as) return fail(run_as.error().display());
    state.policy = std::move(*run_as);
  }
  auto settings = store::store_settings_row(locked, caller.network);
  if (!settings) return fail(settings.error().display());
  state.reports = settings->reports;
  return state;
}

Duration wait_until_expiry(std::uint64_t cycle_ms, std::optional<std::uint64_t> next) {
  if (!next || *next < cycle_ms) return longest_wait;
  const std::uint64_t ms = *next - cycle_ms;
  if (ms >= static_cast<std::uint64_t>(longest_wait.count())) return longest_wait;
  return std::chrono::milliseconds(ms + 1);
}

}  // namespace

Task<Result<void>> serve_watch(ControlServer server, EndpointId peer, proto::DeviceInfo info, SendStream& send,
                               RecvStream& recv) {
  auto first = caller_device(server, peer);
  if (!first) {
    proto::WatchEvent event = proto::watch_event::Error{std::move(first).error()};
    co_return co_await send_last(server, send, std::move(event));
  }
  const std::string network = first->network;
  {
    auto locked = server.lock_store();
    auto stored = store::store_set_device_info(locked, peer, cleaned(info));
    if (!stored) log().warn("updating device info: {}", stored.error().display());
  }
  next_generation(server, network);
  auto registration = server.inner().streams.open(peer, network);
  std::shared_ptr<Notifier> wake(registration, &registration->asks.wake);
  auto changes = server.inner().changes.subscribe(wake);
  PresenceGuard presence = mark_device_online(server, peer, network);

  auto queue = std::make_shared<ReportQueue>(wake);
  const std::size_t frame_limit = first->device.kind == proto::DeviceKind::Client ? client_report_frame_limit
                                                                                  : agent_report_frame_limit;
  auto reader = read_reports(server, recv, peer, first->device.name, server.limits().halves, frame_limit, queue);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(reader), boost::asio::detached);

  auto result = co_await run_watch_cycles(server, peer, network, send, *registration, changes, *queue, *wake);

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
                                    Stream& registration, Broadcast<std::string>::Receiver& changes,
                                    ReportQueue& queue, Notifier& wake) {
  std::optional<proto::WatchEvent> last;
  for (;;) {
    const std::uint64_t cycle_ms = server.now_ms();
    auto caller = caller_device(server, peer);
    proto::WatchEvent message = proto::watch_event::Gone{};
    if (!caller) {
      if (caller.error().code != ControlErrorCode::NotEnrolled) co_return fail(caller.error().message);
    } else {
      if (caller->network != network) co_return co_await finish_answer(server.clock(), send);
      auto state = build_state(server, *caller);
      if (!state) co_return fail(std::move(state).error());
      message = std::move(*state);
    }
    if (!last || !(*last == message)) {
      auto sent = co_await send_event(send, message);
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
      last = std::move(message);
    }
    store::StoreResult<std::optional<std::uint64_t>> next = [&] {
      auto locked = server.lock_store();
      return store::store_next_expiry(locked, network, cycle_ms);
    }();
    if (!next) co_return fail(next.error().display());
    const SteadyTime deadline = server.clock().steady_now() + wait_until_expiry(cycle_ms, *next);

    // Wait for the timer, a change of this network, a report or a report request.
    bool again = false;
    while (!again) {
      const auto epoch = wake.epoch();
      if (auto event = changes.try_recv()) {
        // Notices that came in a burst make one rebuild: take all that are
        // queued before building again.
        for (; event; event = changes.try_recv()) {
          if (auto* id = std::get_if<std::string>(&*event)) {
            again = again || *id == network;
          } else if (std::holds_alternative<Missed>(*event)) {
            again = true;
          } else {
            co_return Result<void>{};
          }
        }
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
      const auto now = server.clock().steady_now();
      if (now >= deadline) break;
      auto waiting = wake.wait(epoch);
      (void)co_await with_timeout(server.clock(), deadline - now, std::move(waiting));
    }
  }
}

}  // namespace quorvel::server
