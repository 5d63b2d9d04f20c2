/*
 * Turns a console view into the matching service call and wraps the result as a console answer.
 * console_views() returns a callable that owns its UpdateServer; each call starts console_view(),
 * which picks a branch by the alternative the view holds. A refusal from a step is passed on as it
 * is. Only the releases branch waits for another task; the others do their work without
 * suspending.
 */
#include "control/services/console_views.hpp"

#include "control/server/families.hpp"
#include "control/services/connection_map.hpp"
#include "control/services/network_server.hpp"
#include "control/updates/newest_releases.hpp"
#include "control/wire/network_overview.hpp"

namespace quorvel::services {

namespace {

// The page is the control protocol's QueryAudit page, asked with the same fields.
server::Refusable<proto::ConsoleAnswer> activity(const server::ControlServer& server, const server::Caller& admin,
                                                 const proto::console_view::Activity& asked) {
  // Filled by position, so the order here must follow the fields of QueryAudit; two neighbours of
  // one type could be swapped without an error from the compiler.
  const proto::control_request::QueryAudit query{asked.source,   asked.peer_name,    asked.peer_user, asked.since_ms,
                                                 asked.after_id, asked.oldest_first, asked.limit};
  auto answered = server::handle_admin_request(server, admin, query);
  if (!answered) return server::refuse(std::move(answered).error());
  // A QueryAudit is expected to come back as Audit; std::get throws on any other alternative.
  auto& page = std::get<proto::control_answer::Audit>(*answered).page;
  return proto::ConsoleAnswer(proto::console_answer::Activity{std::move(page)});
}

}  // namespace

server::Refusable<proto::Overview> network_overview_for(const server::ControlServer& server,
                                                        const server::Caller& admin) {
  // Devices and map are both fetched for this admin, and the first refusal ends the work. They are
  // moved into the builder below, so neither can be used after it.
  auto devices = server::network_view(server, admin);
  if (!devices) return server::refuse(std::move(devices).error());
  auto map = network_map_for(server, admin);
  if (!map) return server::refuse(std::move(map).error());
  auto overview = wire::build_network_overview(server.store(), admin, std::move(*devices), std::move(*map),
                                               server.now_ms());
  if (!overview) return server::refuse(std::move(overview).error());
  return std::move(*overview);
}

// A coroutine that takes its parameters by reference: server, updates, admin and view must all
// live until the task has finished.
Task<server::Refusable<proto::ConsoleAnswer>> console_view(const server::ControlServer& server,
                                                           const updates::UpdateServer& updates,
                                                           const server::Caller& admin,
                                                           const proto::ConsoleView& view) {
  namespace cv = proto::console_view;
  namespace ca = proto::console_answer;
  if (std::holds_alternative<cv::Network>(view)) {
    auto overview = network_overview_for(server, admin);
    if (!overview) co_return server::refuse(std::move(overview).error());
    co_return proto::ConsoleAnswer(ca::Network{std::move(*overview)});
  }
  if (const auto* asked = std::get_if<cv::Activity>(&view)) co_return activity(server, admin, *asked);
  if (std::holds_alternative<cv::Releases>(view)) {
    auto listing = updates::newest_releases_for(updates, admin.network);
    auto newest = co_await std::move(listing);
    co_return proto::ConsoleAnswer(ca::Releases{std::move(newest)});
  }
  if (std::holds_alternative<cv::ConnectionMap>(view)) {
    auto map = read_connection_map(server, admin.network);
    if (!map) co_return server::refuse(std::move(map).error());
    co_return proto::ConsoleAnswer(ca::ConnectionMap{std::move(*map)});
  }
  // Whatever is left is taken to be ReportNow: a new kind of view without its own branch above
  // would end here in std::bad_variant_access.
  const auto& ask = std::get<cv::ReportNow>(view);
  auto answers = ask_report_now(server, admin, ask.device, ask.other);
  if (!answers) co_return server::refuse(std::move(answers).error());
  co_return proto::ConsoleAnswer(ca::ReportNow{std::move(*answers)});
}

signin::ConsoleViews console_views(updates::UpdateServer updates) {
  // The task borrows the update server from this closure instead of copying it, so the callable
  // has to outlive the tasks it started.
  return [updates = std::move(updates)](const server::ControlServer& server, const server::Caller& admin,
                                        const proto::ConsoleView& view) {
    return console_view(server, updates, admin, view);
  };
}

}  // namespace quorvel::services
