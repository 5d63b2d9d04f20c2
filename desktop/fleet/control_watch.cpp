/*
 * Keeps one watch on the control plane open and turns its events into the LinkSnapshot that the
 * app shows. follow_control_plane opens a watch, handles its first event and then each following
 * one in an inner loop, and when that loop ends decides by the cause how to go on. WatchRun
 * carries the failure count, the time of the loss and the last reported addresses from one
 * connection to the next. A side task notices that the computer slept and closes the connection,
 * which ends the inner loop's wait. The function returns true when the stored relays changed and
 * false when this device is no longer a member.
 */
#include "desktop/fleet/control_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/device_info.hpp"
#include "mesh/control/watch.hpp"
#include "mesh/control/watch_start.hpp"
#include "mesh/endpoint_addrs.hpp"
#include "mesh/halves.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/trust/device_checks.hpp"
#include "mesh/trust/rules_follow.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;
namespace we = proto::watch_event;
using namespace std::chrono_literals;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::fleet");
  return logger;
}

// The id under which this device keeps its network's signed rules.
std::optional<proto::Bytes32> network_id_of(const fs::path& state_dir) {
  // No id comes back when the membership cannot be loaded, when there is none, or when its control
  // id does not parse. A watch then starts without a keeper, and no device checks are scheduled.
  auto membership = mesh::load_membership(state_dir);
  if (!membership || !*membership) return std::nullopt;
  auto control = crypto::parse_endpoint_id((*membership)->control);
  if (!control) return std::nullopt;
  return mesh::rules_network_id((*membership)->network, *control);
}

// Connects and starts the watch (mesh/control/watch_start.hpp) within
// `limit`; the connection is tracked for the connection map, and the
// watch's writer reports this device's halves while the network keeps
// reports.
Task<Result<mesh::ControlWatch>> open_watch(const WatchHooks& hooks, Duration limit) {
  auto conn = co_await mesh::connect_control(real_clock(), *hooks.endpoint, hooks.control, limit);
  if (!conn) co_return fail(std::move(conn).error());
  // A quiet watch would otherwise reach the connection's idle limit and be
  // dropped; the daemon's watch keeps the same pace.
  (*conn)->set_keep_alive(mesh::watch_keep_alive);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto halves = mesh::halves_registry(*hooks.endpoint, executor);
  (void)mesh::track_connection_as(*halves, *conn, proto::other_end::Control{});
  mesh::WatchStartArgs args;
  args.device = hooks.endpoint->id();
  args.info = mesh::local_device_info();
  args.addresses = mesh::own_addresses_of(*hooks.endpoint);
  args.first_event_limit = limit;
  // The keeper is optional: without a network id the watch still starts, with args.keeper left as
  // it was.
  if (auto net = network_id_of(hooks.state_dir))
    args.keeper = mesh::rules::shared_keeper(hooks.endpoint->id(), *net, hooks.state_dir);
  args.halves = std::move(halves);
  auto started = co_await mesh::start_control_watch(*conn, std::move(args));
  // On failure no watch is handed back to the caller, so the connection opened above is closed
  // here.
  if (!started) {
    (*conn)->close(0, "done");
    co_return fail(std::move(started).error());
  }
  co_return std::move(*started);
}

// Only this one refusal leads to the membership check. Other errors, other refusals among them,
// count as failed tries and are repeated after a delay.
bool not_enrolled(const Error& error) {
  const auto* refusal = mesh::control_refusal(error);
  return refusal && refusal->code == proto::ControlErrorCode::NotEnrolled;
}

// Whether the signed rules kept here still list this device; either way
// the link shows "removed" meanwhile, and a device they do not list loses
// its membership file.
Task<bool> check_still_member(const WatchHooks& hooks) {
  bool listed = false;
  // The rules are asked before the membership file is removed, because network_id_of reads the
  // network's id from that very file. Without an id, listed stays false.
  if (auto net = network_id_of(hooks.state_dir)) {
    auto keeper = mesh::rules::shared_keeper(hooks.endpoint->id(), *net, hooks.state_dir);
    listed = mesh::trust::keeper_lists_device(*keeper, hooks.endpoint->id());
  }
  if (!listed) (void)mesh::remove_membership(hooks.state_dir);
  // The error_code form of exists does not throw; if the path cannot be examined, the answer is
  // false.
  std::error_code ec;
  const bool left_behind = fs::exists(hooks.state_dir / "signed_rules", ec);
  hooks.publish([&](LinkSnapshot& s) {
    s.state = {LinkStatus::removed, {}, std::nullopt};
    s.members.clear();
    ++s.changes;
    s.rules_left_behind = left_behind;
  });
  // For a device that is still listed the pause is taken here, so the caller can connect again
  // straight away on true without asking the control plane in a tight loop.
  if (!listed) co_return false;
  co_await real_clock().sleep(still_member_wait);
  co_return true;
}

// What outlives a single connection. failures counts the failed tries since a watch last opened;
// lost_at is set only between the loss of a watch and the next one that opens, so empty also means
// that there was no connection to lose.
struct WatchRun {
  std::uint32_t failures = 0;
  std::optional<SteadyTime> lost_at;
  std::optional<SteadyTime> last_network_change;
  proto::DeviceAddrs sent;
  bool sent_any = false;
};

Task<void> check_addresses(const WatchHooks& hooks, mesh::SharedSend& send, WatchRun& run) {
  auto addrs = mesh::own_addresses_of(*hooks.endpoint);
  // Nothing is sent while the addresses equal the last ones noted. Before the first report an
  // empty set is not worth sending, but once something was reported a change to empty is, since it
  // replaces what was said.
  if (run.sent_any && addrs.relays == run.sent.relays && addrs.direct == run.sent.direct) co_return;
  if (!run.sent_any && addrs.relays.empty() && addrs.direct.empty()) co_return;
  // Copied before addrs is moved into the report below. It is noted before the size check as well,
  // so a set too large for one frame is not encoded again at each call, only once the addresses
  // change.
  run.sent = addrs;
  run.sent_any = true;
  const proto::StreamReport report = proto::stream_report::Addresses{std::move(addrs)};
  const auto body = proto::encode_body(report);
  if (body.size() > proto::MAX_FRAME_LEN) co_return;
  (void)co_await mesh::send_locked(send, body);
}

// The sleep check: a 5-second sleep that took more than 35 s of wall-clock
// time means the computer was asleep (a clock that went backwards only
// starts the period again). It closes the watch's connection, so that the
// loop below connects again at once instead of waiting for the time-outs
// of a connection whose peer forgot it.
constexpr auto sleep_check_period = 5s;
// With a noted time of 100,000 ms, waking at 105,100 is an ordinary turn, while waking at 160,000
// gives 60,000 and counts as sleep. The 30 s above the period leave room for a busy machine.
constexpr std::uint64_t asleep_after_ms = 35'000;

Task<void> watch_for_sleep(std::shared_ptr<p2p::Connection> connection, std::shared_ptr<std::atomic<bool>> asleep) {
  std::uint64_t noted = real_clock().now_ms();
  for (;;) {
    co_await real_clock().sleep(sleep_check_period);
    const std::uint64_t now = real_clock().now_ms();
    if (now > noted && now - noted > asleep_after_ms) {
      // Set before the close, because the close wakes the loop in follow_control_plane, which
      // reads the flag to tell a sleep from a lost connection.
      asleep->store(true);
      connection->close(0, "the computer was asleep");
      co_return;
    }
    noted = now;
  }
}

void network_changed(const WatchHooks& hooks, WatchRun& run) {
  const auto now = real_clock().steady_now();
  // Calls closer together than the spacing are dropped, so a run of quick failures does not make
  // the endpoint look at its network each time. A dropped call does not move the noted time.
  if (run.last_network_change && now - *run.last_network_change < network_change_spacing) return;
  run.last_network_change = now;
  hooks.endpoint->network_changed();
}

}  // namespace

Task<bool> follow_control_plane(WatchHooks hooks) {
  WatchRun run;
  // The background checks that the network's devices hold these rules and
  // prove their keys; they end with the watch.
  auto checks = co_await mesh::task_group_here();
  for (;;) {
    // The shorter-lived case is a reconnect: after a loss the first ten tries use
    // watch_again_limit, and from ten failures on it is watch_first_limit again. A start that
    // never had a connection uses watch_first_limit throughout.
    const Duration limit =
        run.failures >= 10 || !run.lost_at ? Duration(watch_first_limit) : Duration(watch_again_limit);
    auto opened = co_await open_watch(hooks, limit);
    if (!opened) {
      const auto& error = opened.error();
      if (not_enrolled(error)) {
        if (auto member = co_await check_still_member(hooks); !member) co_return false;
        // A refusal is not a failed try: failures stays as it is and no back-off is added to the
        // wait that check_still_member already made.
        continue;
      }
      if (run.failures == 0)
        log().warn("cannot reach the network: {}", error.text());
      else
        log().debug("cannot reach the network: {}", error.text());
      // The count stops at its maximum instead of wrapping to 0. It is at least 1 from here on, so
      // the subtraction for the back-off cannot wrap: the first failure waits backoff_delay(0),
      // the third backoff_delay(2).
      run.failures = run.failures == UINT32_MAX ? run.failures : run.failures + 1;
      hooks.publish([&](LinkSnapshot& s) {
        // A link shown as removed keeps that state through failed tries; only a Snapshot event
        // from a new watch sets it to connected.
        if (s.state.status != LinkStatus::removed) s.state = {LinkStatus::reconnecting, error.text(), std::nullopt};
      });
      network_changed(hooks, run);
      co_await real_clock().sleep(backoff_delay(run.failures - 1));
      continue;
    }
    if (run.lost_at) {
      // The successful try is counted too: two failures and then this connection are logged as 3
      // tries.
      const double secs = std::chrono::duration<double>(real_clock().steady_now() - *run.lost_at).count();
      log().info("connected to the network again after {:.1f} s ({} tries)", secs, run.failures + 1);
    } else {
      log().info("connected to the network");
    }
    hooks.connected.modify([](std::uint64_t& n) { ++n; });
    // Cleared so that the next loss tells the endpoint at once, however recent the last notice
    // was.
    run.last_network_change.reset();
    run.lost_at.reset();
    run.failures = 0;
    // The watch's start sent the addresses of then.
    run.sent = mesh::own_addresses_of(*hooks.endpoint);
    run.sent_any = true;

    auto& context = opened->context;
    auto& send = *opened->send;
    // The start of the watch already received this event, so it goes through the same handling as
    // the later ones before anything more is read.
    std::optional<proto::WatchEvent> event = std::move(opened->first);
    // A new watch is told of copies again, when there are any.
    bool first_state = true;
    std::optional<Error> lost;
    auto asleep = std::make_shared<std::atomic<bool>>(false);
    auto sleep_check = co_await mesh::task_group_here();
    sleep_check->spawn(watch_for_sleep(context.connection, asleep), "sleep check");
    for (;;) {
      if (event) {
        if (auto* state = std::get_if<we::Snapshot>(&*event)) {
          // Comes before anything is published: if the stored relays changed, this watch is given
          // up and the caller is told with true. A failed update counts as no change, and the
          // watch goes on.
          auto changed = update_membership_relays(hooks.state_dir, state->relays, proto::DeviceAddrs{});
          if (changed && *changed) {
            context.connection->close(0, "relays changed");
            co_return true;
          }
          std::vector<mesh::AddressEntry> book;
          mesh::device_address_book(state->devices, book);
          mesh::add_address_entries(*hooks.endpoint, book);
          // Read once, outside the publish callback, and used for both the snapshot and the device
          // checks. When there is none, the snapshot keeps the id it had.
          const auto net = network_id_of(hooks.state_dir);
          hooks.publish([&](LinkSnapshot& s) {
            s.state = {LinkStatus::connected, {}, std::nullopt};
            s.network_name = state->network;
            s.me = state->device;
            s.my_name = state->device.name;
            s.members = state->devices;
            s.control = hooks.control;
            s.control_tls = context.connection->tls_parameters();
            s.reports = state->reports;
            if (net) s.network_id = net;
            s.rules_left_behind = false;
            if (first_state) s.twins.clear();
            ++s.changes;
          });
          first_state = false;
          if (net) {
            mesh::RulesClient client;
            client.endpoint = hooks.endpoint;
            client.control = hooks.control;
            for (const auto& d : state->devices) (void)mesh::trust::schedule_device_check(*checks, client, *net, d.id);
          }
          co_await check_addresses(hooks, send, run);
        } else if (auto* twins = std::get_if<we::Twins>(&*event)) {
          hooks.publish([&](LinkSnapshot& s) {
            s.twins = twins->twins;
            ++s.changes;
          });
        } else if (std::holds_alternative<we::Gone>(*event) || std::holds_alternative<we::Error>(*event)) {
          // The watch is closed before the membership check, which may wait. If the device is
          // still listed, the break leaves lost empty, so the link goes on showing removed and the
          // next try counts as a first connection, not as a reconnect.
          context.connection->close(0, "done");
          if (auto member = co_await check_still_member(hooks); !member) co_return false;
          break;
        } else {
          co_await check_addresses(hooks, send, run);
        }
      }
      // The time limit is no failure here: it gives a quiet watch a regular moment to see whether
      // this device's addresses changed.
      auto next = co_await with_timeout(watch_quiet_check, mesh::next_watch_event(context));
      if (next) {
        event = std::move(*next);
        continue;
      }
      if (next.error().kind() == ErrorKind::timed_out) {
        // Without this the event handled last would be handled a second time on the next turn.
        event.reset();
        co_await check_addresses(hooks, send, run);
        continue;
      }
      lost = std::move(next).error();
      break;
    }
    sleep_check.reset();
    // Asked before lost, since the side task's close ends the read with an error as well. This way
    // a sleep is neither published nor logged as a lost connection, and the next try starts
    // without a back-off.
    if (asleep->load()) {
      log().info("the computer was asleep; connecting to the network again");
      context.connection->close(0, "reconnecting");
      // Noting the time keeps a try that fails right afterwards from telling the endpoint the same
      // again within the spacing.
      run.last_network_change = real_clock().steady_now();
      hooks.endpoint->network_changed();
      continue;
    }
    if (lost) {
      log().warn("lost the connection to the network: {}; reconnecting", lost->text());
      hooks.publish([&](LinkSnapshot& s) {
        s.state = {LinkStatus::reconnecting, lost->text(), std::nullopt};
        s.control_tls.reset();
      });
      if (!run.lost_at) run.lost_at = real_clock().steady_now();
    }
    context.connection->close(0, "reconnecting");
    network_changed(hooks, run);
    // failures was set to 0 when this watch opened, so a lost watch is followed by the delay of
    // step 0; the test for 0 keeps the unsigned subtraction from wrapping.
    co_await real_clock().sleep(backoff_delay(run.failures == 0 ? 0 : run.failures - 1));
  }
}

}  // namespace quorvel::desktop
