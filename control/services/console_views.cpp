#include "control/services/console_views.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "control/services/connection_map.hpp"
#include "control/store/audit.hpp"
#include "control/store/trust.hpp"

namespace quorvel::services {

namespace {

server::Refusable<proto::ConsoleAnswer> activity(const server::ControlServer& server, const server::Caller& admin,
                                                 const proto::console_view::Activity& asked) {
  // The page is the control protocol's QueryAudit page: one record more
  // than asked tells whether a next page follows.
  store::AuditQuery query;
  query.source = asked.source;
  query.peer = asked.peer_name;
  query.person = asked.peer_user;
  query.since_ms = asked.since_ms;
  query.after = asked.after_id;
  query.oldest_first = asked.oldest_first;
  const std::uint32_t wanted =
      asked.limit == 0 ? store::default_audit_page : std::min(asked.limit, store::max_audit_page);
  query.count = wanted < store::max_audit_page ? wanted + 1 : wanted;
  auto locked = server.lock_store();
  auto entries = store::store_query_audit(locked, admin.network, query);
  if (!entries) return server::refuse(server::answer_from_store_error(entries.error()));
  proto::AuditPage page;
  if (entries->size() > wanted) {
    entries->resize(wanted);
    page.next = entries->back().id;
  }
  page.entries = std::move(*entries);
  return proto::ConsoleAnswer(proto::console_answer::Activity{std::move(page)});
}

}  // namespace

server::Refusable<proto::ConsoleAnswer> console_view(const server::ControlServer& server, const server::Caller& admin,
                                                     const proto::ConsoleView& view) {
  if (std::holds_alternative<proto::console_view::ConnectionMap>(view)) {
    auto map = read_connection_map(server, admin.network);
    if (!map) return server::refuse(map.error());
    return proto::ConsoleAnswer(proto::console_answer::ConnectionMap{std::move(*map)});
  }
  if (const auto* ask = std::get_if<proto::console_view::ReportNow>(&view)) {
    auto answers = ask_report_now(server, admin, ask->device, ask->other);
    if (!answers) return server::refuse(answers.error());
    return proto::ConsoleAnswer(proto::console_answer::ReportNow{std::move(*answers)});
  }
  if (const auto* asked = std::get_if<proto::console_view::Activity>(&view)) return activity(server, admin, *asked);
  return server::refuse(proto::ControlErrorCode::Internal, "this view is not available");
}

std::optional<std::string> check_rule_from_machine(const mesh::rules::Document& rules,
                                                   const proto::WishChange& change) {
  const auto* rule = std::get_if<proto::wish_change::AddRule>(&change);
  if (!rule) return std::nullopt;
  const std::string from(trim(rule->from));
  const bool machine = std::any_of(rules.devices.begin(), rules.devices.end(), [&](const auto& d) {
    return d.name == from && d.place == proto::Place::Machine;
  });
  if (!machine) return std::nullopt;
  const std::string hint = fmt::format("`qv rule add --from {} --to MACHINE --port PORT` on an admin's device", from);
  if (!rule->ports.empty())
    return fmt::format("{} is a machine, and rules for ports are for client devices: add a rule between machines "
                       "instead ({})",
                       from, hint);
  return fmt::format("machines get ports only: {} is a machine; a rule between machines lets it reach ports ({})",
                     from, hint);
}

signin::ConsoleHooks console_hooks() {
  signin::ConsoleHooks hooks;
  hooks.view = console_view;
  hooks.check_change = [](const server::ControlServer& server, const server::Caller& admin,
                          const proto::WishChange& change) -> server::Refusable<void> {
    auto known = [&] {
      auto locked = server.lock_store();
      return store::store_load_trust(locked, admin.network);
    }();
    if (!known) return server::refuse(server::answer_from_store_error(known.error()));
    if (!*known) return {};
    if (auto refusal = check_rule_from_machine((*known)->document, change))
      return server::refuse(proto::ControlErrorCode::Invalid, std::move(*refusal));
    return {};
  };
  return hooks;
}

}  // namespace quorvel::services
