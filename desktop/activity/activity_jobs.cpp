/*
 * Holds the requests behind the activity page, each a coroutine that asks the control side and
 * returns a value or an error. The log fetches share one path: a query made from the filter, a
 * paging call, then building the records in a blocking job. They also return a cursor that tells
 * where an older fetch should go on. The other jobs change settings, list people, gather the
 * connection map and check the whole log.
 */
#include "desktop/activity/activity_jobs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "base/runtime.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/network_relays.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::desktop {

namespace {

// The client is copied into the closure, so the fetch function does not depend on the caller's
// object.
mesh::rules::AuditFetch fetch_of(const mesh::RulesClient& client) {
  return [client](proto::control_request::QueryAudit q) { return mesh::query_audit(client, std::move(q)); };
}

Task<Result<std::vector<ActivityRecord>>> build_records(std::vector<proto::AuditEntry> entries,
                                                        proto::EndpointId control) {
  // The entries stay in this frame; the work borrows them (g++ 12 mishandles
  // a lambda that owns its captures inside a co_await).
  std::vector<ActivityRecord> out;
  co_await run_blocking([&entries, &out, &control] {
    out.reserve(entries.size());
    // One key cache serves the whole batch, so a writer's key can be reused from record to record.
    WriterKeys keys;
    for (auto& e : entries) out.push_back(build_activity_record(std::move(e), control, keys));
  });
  co_return out;
}

// An empty list gives UINT64_MAX, not a real id, so callers look at the number of records as well.
std::uint64_t lowest_id(const std::vector<ActivityRecord>& records) {
  std::uint64_t low = UINT64_MAX;
  for (const auto& r : records) low = std::min(low, r.entry.id);
  return low;
}

}  // namespace

// Each part of the filter that is not set leaves its query field untouched. A machine and the
// network's own changes share the source field, the latter as "control".
proto::control_request::QueryAudit activity_query(const ActivityFilter& filter, std::uint64_t now_ms) {
  proto::control_request::QueryAudit q;
  if (auto* p = std::get_if<ActivityFilter::Person>(&filter.by)) q.peer_user = p->email;
  if (auto* d = std::get_if<ActivityFilter::DeviceNamed>(&filter.by)) q.peer_name = d->name;
  if (std::holds_alternative<ActivityFilter::NetworkChanges>(filter.place)) q.source = "control";
  if (auto* m = std::get_if<ActivityFilter::Machine>(&filter.place)) q.source = m->name;
  if (filter.time_window != 0) {
    // Too many seconds to multiply by 1000 become the largest value, which puts the start at 0
    // instead of wrapping round to a short window.
    const std::uint64_t window_ms = filter.time_window > UINT64_MAX / 1000 ? UINT64_MAX : filter.time_window * 1000;
    // The later of the two limits wins. At 10000000 ms a window of 3600 s starts at 6400000, but a
    // log cleared at 8000000 is asked for from 8000000. A window reaching back before time 0
    // starts at 0.
    q.since_ms = std::max(now_ms > window_ms ? now_ms - window_ms : 0, filter.cleared);
  } else if (filter.cleared != 0) {
    q.since_ms = filter.cleared;
  }
  return q;
}

Task<Result<ActivityFetch>> fetch_first_activity(mesh::RulesClient client, proto::control_request::QueryAudit query) {
  auto entries = co_await mesh::rules::load_activity(fetch_of(client), std::move(query));
  if (!entries) co_return fail(std::move(entries).error());
  auto records = co_await build_records(std::move(*entries), client.control);
  if (!records) co_return fail(std::move(records).error());
  ActivityFetch out;
  const std::uint64_t low = lowest_id(*records);
  // A full batch whose lowest id is 501 gives 501, the point to go on below. A short batch, or one
  // that reached id 1, gives 1: nothing older is left.
  out.next = records->size() >= mesh::rules::activity_rows && low > 1 ? low : 1;
  out.records = std::move(*records);
  co_return out;
}

Task<Result<ActivityFetch>> fetch_older_activity(mesh::RulesClient client, proto::control_request::QueryAudit query,
                                                 std::uint64_t before, std::uint64_t wanted) {
  auto entries = co_await mesh::rules::page_audit_log_older(fetch_of(client), std::move(query), before, wanted);
  if (!entries) co_return fail(std::move(entries).error());
  auto records = co_await build_records(std::move(*entries), client.control);
  if (!records) co_return fail(std::move(records).error());
  ActivityFetch out;
  const std::uint64_t low = lowest_id(*records);
  // Same rule as for the first fetch, but measured against the number asked for: 80 records of 100
  // wanted means that the end was reached.
  out.next = records->size() >= wanted && low > 1 ? low : 1;
  out.records = std::move(*records);
  co_return out;
}

Task<Result<ActivityFetch>> fetch_newer_activity(mesh::RulesClient client, proto::control_request::QueryAudit query,
                                                 std::uint64_t after) {
  auto entries = co_await mesh::rules::page_audit_log(fetch_of(client), std::move(query), after, std::nullopt);
  if (!entries) co_return fail(std::move(entries).error());
  auto records = co_await build_records(std::move(*entries), client.control);
  if (!records) co_return fail(std::move(records).error());
  // The cursor is 0, which the other two fetches never return: newer records say nothing about
  // where the older ones continue.
  co_return ActivityFetch{std::move(*records), 0};
}

Task<Result<proto::NetworkSettings>> activity_settings(mesh::RulesClient client, proto::Bytes32 network,
                                                       std::optional<std::uint32_t> keep_days) {
  mesh::SettingsChange change;
  change.keep_activity_days = keep_days;
  co_return co_await mesh::change_settings(client, network, std::move(change));
}

Task<Result<People>> fetch_people(mesh::RulesClient client, proto::Bytes32 network) {
  auto users = co_await mesh::list_users(client, network);
  if (!users) co_return fail(std::move(users).error());
  co_return people_of(*users);
}

Task<Result<MapFetch>> fetch_connection_map(mesh::RulesClient client, proto::Bytes32 network) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The three requests run at the same time. A failed one comes back as an error value and not as
  // an exception, so it does not cancel the others.
  auto all = mesh::connection_map(client) && mesh::list_port_rules(client, network) &&
             mesh::get_or_set_relays(client, std::nullopt);
  auto [map, rules, relays] = co_await std::move(all);
  // Only the map's failure is reported, as text in place of the map. Without the port rules or the
  // relays the map is still returned, with those fields left at their defaults.
  MapFetch out;
  if (map)
    out.map = std::move(*map);
  else
    out.map = map.error().text();
  if (rules) out.port_rules = std::move(*rules);
  if (relays) out.relays = std::move(*relays);
  co_return out;
}

Task<Result<NoValue>> turn_on_connection_reports(mesh::RulesClient client, proto::Bytes32 network) {
  mesh::SettingsChange change;
  change.reports = true;
  auto changed = co_await mesh::change_settings(client, network, std::move(change));
  if (!changed) co_return fail(std::move(changed).error());
  // The new settings in the answer are dropped; the caller learns only that the change went
  // through.
  co_return NoValue{};
}

Task<Result<mesh::rules::LogCheckResult>> check_whole_log(mesh::RulesClient client, proto::Bytes32 network,
                                                          std::map<mesh::rules::AuditSource, mesh::rules::CheckTip> tips,
                                                          std::shared_ptr<mesh::rules::AuditCheckProgress> progress) {
  // The keeper and its rules are locals of this coroutine, so they live until the check is over;
  // pq_keys_of gets only a bare pointer to the rules. The client's endpoint must be set, as its id
  // is read here.
  auto keeper = mesh::rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  const auto rules = mesh::rules::keeper_rules(*keeper);
  co_return co_await mesh::rules::check_network_audit_log(fetch_of(client), std::move(tips), client.control,
                                                          mesh::rules::pq_keys_of(rules.get()), std::move(progress));
}

}  // namespace quorvel::desktop
