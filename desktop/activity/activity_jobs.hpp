#pragma once
// The Activity page's work with the control plane, each run as a page job:
// the first page of the log under the page's filters, older and newer
// pages, the people's names, and the whole-log check on this computer.
// Records are built (signature checked, local time worked out) on the
// blocking pool, never on the run time's workers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/activity/activity_state.hpp"
#include "desktop/activity/map_state.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/control_request.hpp"

namespace quorvel::desktop {

inline constexpr std::uint64_t activity_fill_older = 1000;
inline constexpr std::uint64_t activity_click_older = 200;

// The filter values that go to the control plane with every fetch.
proto::control_request::QueryAudit activity_query(const ActivityFilter& filter, std::uint64_t now_ms);

// The newest records under the query: everything since the newest, then
// older ones up to 200 in all.
Task<Result<ActivityFetch>> fetch_first_activity(mesh::RulesClient client, proto::control_request::QueryAudit query);
// At least `wanted` records below `before`.
Task<Result<ActivityFetch>> fetch_older_activity(mesh::RulesClient client, proto::control_request::QueryAudit query,
                                                 std::uint64_t before, std::uint64_t wanted);
// Every record above `after`; the cursor is left to the page.
Task<Result<ActivityFetch>> fetch_newer_activity(mesh::RulesClient client, proto::control_request::QueryAudit query,
                                                 std::uint64_t after);

// Reads the network's settings, or sets how long activity is kept.
Task<Result<proto::NetworkSettings>> activity_settings(mesh::RulesClient client, proto::Bytes32 network,
                                                       std::optional<std::uint32_t> keep_days);

Task<Result<People>> fetch_people(mesh::RulesClient client, proto::Bytes32 network);

// The Map tab's fetch: the connection map, the port rules and the
// relays, asked side by side and each to its end. A failed map is its
// error's text in the value; failed rules are none, failed relays absent.
Task<Result<MapFetch>> fetch_connection_map(mesh::RulesClient client, proto::Bytes32 network);
// Has the network keep connection reports.
Task<Result<NoValue>> turn_on_connection_reports(mesh::RulesClient client, proto::Bytes32 network);

// The whole trail, checked record by record here, against the post-quantum
// keys that the network's verified rules record (as this device's keeper
// holds them) and against what the last check saw (`tips`).
Task<Result<mesh::rules::LogCheckResult>> check_whole_log(mesh::RulesClient client, proto::Bytes32 network,
                                                          std::map<mesh::rules::AuditSource, mesh::rules::CheckTip> tips,
                                                          std::shared_ptr<mesh::rules::AuditCheckProgress> progress);

}  // namespace quorvel::desktop
