/*
 * Opens a device's watch: it sends the request, waits for the first event, reports the device's
 * addresses and only then starts the background tasks. Those tasks read the stream, write reports
 * to it and follow the signed rules, and they share the context, the locked sender and the report
 * settings set up here. A failure before that point returns an error with no task started.
 */
#include "mesh/control/watch_start.hpp"

#include "base/timeout.hpp"
#include "mesh/control/control_client.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

// Keeps the rules' report setting current and has the last state shown
// again whenever the keeper's rules change.
Task<void> follow_keeper(std::shared_ptr<rules::Keeper> keeper, RulesReports rules,
                         std::shared_ptr<WatchRefresh> refresh) {
  auto changes = keeper->changes.reader();
  for (;;) {
    if (auto changed = co_await changes.changed(); !changed) co_return;
    (void)changes.get();
    // The setting is updated before the refresh is raised, so whoever wakes finds it current. The
    // refresh is raised even if the setting stayed the same, as other parts of the rules may have
    // changed.
    rules.set_if_changed(keeper_reports(*keeper));
    refresh->raise();
  }
}

// The first event: kinds of a newer server are passed over.
Task<Result<proto::WatchEvent>> first_event(RecvStream& recv) {
  // The caller's time limit spans the whole loop, so skipped events do not extend the wait.
  for (;;) {
    auto body = co_await proto::read_frame(recv, proto::MAX_FRAME_LEN);
    if (!body) co_return fail(body.error().to_error());
    auto event = proto::read_watch_event(*body);
    if (!event) co_return fail(proto::FrameError(proto::FrameError::Codec{event.error()}).to_error());
    if (*event) co_return std::move(**event);
  }
}

}  // namespace

std::optional<bool> keeper_reports(rules::Keeper& keeper) {
  std::lock_guard lock(keeper.state_mutex);
  const auto& s = keeper.state;
  if (s.rules) return s.rules->document.settings.reports.on;
  // Rules that are expected but not verified yet count as reports off; none at all means that the
  // rules have no say.
  if (s.asked || s.load_error) return false;
  return std::nullopt;
}

proto::DeviceAddrs own_addresses_of(const p2p::Endpoint& endpoint) {
  const p2p::OwnAddresses own = endpoint.own_addresses();
  proto::DeviceAddrs out;
  if (!own.relay.empty()) out.relays.push_back(own.relay);
  for (const auto& a : own.addresses) out.direct.push_back(a.text());
  return out;
}

Task<Result<ControlWatch>> start_control_watch(std::shared_ptr<p2p::Connection> connection, WatchStartArgs args) {
  const WatchStartArgs start = std::move(args);
  std::shared_ptr<p2p::Connection> conn = std::move(connection);
  auto opening = conn->open_bi_stream();
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(std::move(stream).error().context("opening watch stream"));

  const proto::ControlRequest watch{proto::control_protocol_version, proto::control_request::Watch{start.info}};
  const std::vector<std::uint8_t> request = proto::encode_control_request(watch);
  auto asking = proto::write_frame(*stream->send, request);
  if (auto sent = co_await std::move(asking); !sent) co_return fail(sent.error().to_error());

  auto reading = first_event(*stream->recv);
  auto first = co_await with_timeout(*start.clock, start.first_event_limit, std::move(reading));
  if (!first) {
    if (first.error() == deadline_elapsed()) co_return fail("timed out waiting for the control plane");
    co_return fail(std::move(first).error().context("reading the first watch event"));
  }
  if (auto* refused = std::get_if<proto::watch_event::Error>(&*first)) co_return fail(control_refused(refused->error));

  auto send = std::make_shared<SharedSend>(std::move(stream->send));
  const proto::StreamReport addresses = proto::stream_report::Addresses{start.addresses};
  const std::vector<std::uint8_t> report = proto::encode_body(addresses);
  // Sent before the writer task exists, so the addresses are the first report on the stream.
  if (auto sent = co_await send_locked(*send, report); !sent) {
    co_return fail(std::move(sent).error().context("sending addresses"));
  }

  ControlWatch out;
  out.send = send;
  out.context.connection = conn;
  out.context.keeper = start.keeper;
  out.context.halves = start.halves;
  out.context.device = start.device;
  // Needs the keeper and device set above. It also stores the state and its report setting, so
  // both are in place before the tasks start.
  out.first = apply_watch_event(out.context, std::move(*first));

  out.holder = ConnectionHolder(conn, co_await task_group_here());
  // The receiving side is handed over only now, after first_event has finished with it, so the
  // stream has one reader at a time.
  out.holder.spawn(control_stream_reader(std::move(stream->recv), out.context.items), "watch stream reader");
  RulesReports rules{start.keeper ? keeper_reports(*start.keeper) : std::nullopt};
  if (start.halves) {
    out.holder.spawn(control_stream_writer(send, out.context.reports, rules, start.halves), "watch stream writer");
  }
  if (start.keeper) out.holder.spawn(follow_keeper(start.keeper, rules, out.context.refresh), "watch rules follower");
  co_return out;
}

}  // namespace quorvel::mesh
