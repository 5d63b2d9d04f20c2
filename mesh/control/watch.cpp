#include "mesh/control/watch.hpp"

#include <random>

#include "base/timeout.hpp"
#include "mesh/control/devices.hpp"
#include "mesh/control/topic.hpp"

namespace quorvel::mesh {

namespace {

// What one wait brought.
struct Woken {
  std::optional<std::optional<ControlStreamItem>> item;  // inner none: the channel ended
  bool refreshed = false;
};

Task<void> receive_into(Channel<ControlStreamItem> items, std::optional<std::optional<ControlStreamItem>>& out) {
  auto receiving = items.recv();
  out.emplace(co_await std::move(receiving));
}

Task<void> refresh_after(std::shared_ptr<WatchRefresh> refresh, std::uint64_t seen) {
  co_await refresh->wait(seen);
}

bool coin() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1) != 0;
}

// Waits for the reader's next item or a refresh after `seen`. The two are
// looked at in a random order at each wake-up, so that a busy reader does not
// starve refreshes, nor refreshes the reader.
Task<Woken> wait_for_either(WatchContext& context, std::uint64_t seen) {
  for (;;) {
    Woken woken;
    const bool refresh_first = coin();
    if (refresh_first && context.refresh->epoch() != seen) {
      woken.refreshed = true;
      co_return woken;
    }
    if (auto item = context.items.try_recv()) {
      woken.item.emplace(std::move(*item));
      co_return woken;
    }
    if (context.items.closed() && context.items.size() == 0) {
      woken.item.emplace(std::nullopt);
      co_return woken;
    }
    if (!refresh_first && context.refresh->epoch() != seen) {
      woken.refreshed = true;
      co_return woken;
    }
    // The receive may take an item after the refresh won: it is kept and
    // given now, the refresh stays pending for the next call.
    auto receiving = receive_into(context.items, woken.item);
    auto refreshing = refresh_after(context.refresh, seen);
    const bool received = co_await detail::race_first(std::move(receiving), std::move(refreshing));
    if (woken.item) co_return woken;
    if (!received) {
      woken.refreshed = true;
      co_return woken;
    }
  }
}

bool rules_signed_unverified(rules::Keeper& keeper) {
  std::lock_guard lock(keeper.state_mutex);
  const auto& s = keeper.state;
  return !s.rules && (s.asked || s.load_error);
}

}  // namespace

std::vector<proto::Device> devices_as_rules_show(const std::vector<proto::Device>& devices, rules::Keeper* keeper,
                                                 const proto::EndpointId& device) {
  if (!keeper) return devices;
  if (auto verified = rules::keeper_rules(*keeper)) {
    return devices_through_rules(devices, *verified, device, rules::unix_now_ms());
  }
  if (!rules_signed_unverified(*keeper)) return devices;
  std::vector<proto::Device> out = devices;
  for (auto& d : out) {
    d.status = proto::DeviceStatus::Pending;
    d.access = proto::Permissions{};
  }
  return out;
}

proto::watch_event::Snapshot processed_state(const proto::watch_event::Snapshot& state, rules::Keeper* keeper,
                                             const proto::EndpointId& device) {
  proto::watch_event::Snapshot out = state;
  out.devices = devices_as_rules_show(state.devices, keeper, device);
  const std::vector<proto::Device> own{state.device};
  for (auto& d : devices_as_rules_show(own, keeper, device)) {
    if (d.id == device) {
      out.device = std::move(d);
      break;
    }
  }
  return out;
}

Task<Result<proto::WatchEvent>> next_watch_event(WatchContext& context) {
  WatchContext& ctx = context;
  for (;;) {
    const std::uint64_t seen = ctx.refresh_seen;
    auto waiting = wait_for_either(ctx, seen);
    Woken woken = co_await std::move(waiting);
    if (!woken.item) {
      ctx.refresh_seen = ctx.refresh->epoch();
      if (!ctx.last_state) continue;
      proto::WatchEvent again = processed_state(*ctx.last_state, ctx.keeper.get(), ctx.device);
      co_return again;
    }
    if (!*woken.item) co_return fail("watch stream ended");
    ControlStreamItem& item = **woken.item;
    if (!item) {
      if (auto reason = ctx.connection ? ctx.connection->close_reason() : std::nullopt) {
        // Nobody closed a connection that ended for the control plane's
        // silence: it stopped answering, or the way there did. (Not an error
        // of kind timed_out: the owners' own waits for the next event are.)
        if (reason->kind == p2p::CloseReason::Kind::timed_out) co_return fail(std::string(control_no_answer_text));
        co_return fail("control plane closed the connection: " + reason->text());
      }
      co_return fail("watch stream: " + item.error().text());
    }
    co_return apply_watch_event(ctx, std::move(*item));
  }
}

proto::WatchEvent apply_watch_event(WatchContext& ctx, proto::WatchEvent event) {
  if (auto* state = std::get_if<proto::watch_event::Snapshot>(&event)) {
    proto::WatchEvent processed = processed_state(*state, ctx.keeper.get(), ctx.device);
    ctx.reports.set(state->reports);
    ctx.last_state = std::move(*state);
    return processed;
  }
  if (auto* ask = std::get_if<proto::watch_event::ReportConnections>(&event)) {
    if (ctx.halves) ctx.halves->report_again(ask->other);
  }
  return event;
}

}  // namespace quorvel::mesh
