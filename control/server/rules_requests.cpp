// The access rules kept by the control server, the signed rules' version,
// the activity query and the notes of admins' applications.

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/server/families.hpp"
#include "control/server/network_view.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/rules.hpp"
#include "control/store/trust.hpp"
#include "control/wire/access.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

}  // namespace

// The network comes from the caller, not from a request, so the answer covers the caller's own
// network only.
Answered handle_list_rules(const ControlServer& server, const Caller& caller) {
  auto locked = server.lock_store();
  auto rules = store::store_rules(locked, caller.network);
  if (!rules) return refuse(answer_from_store_error(rules.error()));
  return proto::control_answer::Rules{std::move(*rules)};
}

Answered handle_signed_rules(const ControlServer& server, const Caller& caller) {
  auto locked = server.lock_store();
  auto trust = store::store_load_trust(locked, caller.network);
  if (!trust) return refuse(answer_from_store_error(trust.error()));
  // Stays empty when the store holds no trust for the network, which keeps that case apart from a
  // newest number of 0.
  std::optional<std::uint64_t> newest;
  if (*trust) newest = (*trust)->newest_number();
  return proto::control_answer::SignedRules{newest, true};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::AddRule& request) {
  // The lambda holds the store's lock for the write alone, so it is released before the audit
  // record and the notice. A refused write returns below with neither.
  store::StoreResult<proto::Rule> added = [&] {
    auto locked = server.lock_store();
    return store::store_add_rule(locked, admin.network, request.spec);
  }();
  if (!added) return refuse(answer_from_store_error(added.error()));
  const auto text = wire::access_rule_text(added->spec);
  log().info("access rule added by={} rule={}", admin.device.name, text);
  record_audit(server, admin.network, admin.device.id, fmt::format("added rule #{}: {}", added->id, text));
  // Must follow the write: announced earlier, load could keep the old rules under the new
  // generation and go on serving them.
  announce_change(server, admin.network);
  return proto::control_answer::RuleAdded{std::move(*added)};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RemoveRule& request) {
  store::StoreResult<proto::Rule> removed = [&] {
    auto locked = server.lock_store();
    // Gives back the rule it removed, which is the only source here for the text in the log and
    // the audit record.
    return store::store_remove_rule(locked, admin.network, request.id);
  }();
  if (!removed) return refuse(answer_from_store_error(removed.error()));
  const auto text = wire::access_rule_text(removed->spec);
  log().info("access rule removed by={} rule={}", admin.device.name, text);
  record_audit(server, admin.network, admin.device.id, fmt::format("removed rule #{}: {}", removed->id, text));
  announce_change(server, admin.network);
  return proto::control_answer::RuleRemoved{std::move(*removed)};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::QueryAudit& request) {
  store::AuditQuery query;
  query.source = request.source;
  query.peer = request.peer_name;
  query.person = request.peer_user;
  query.since_ms = request.since_ms;
  query.after = request.after_id;
  query.oldest_first = request.oldest_first;
  const std::uint32_t wanted =
      request.limit == 0 ? store::default_audit_page : std::min(request.limit, store::max_audit_page);
  // One record more than asked tells whether a next page follows. The store
  // gives no more than its largest page, so a full page of that size may
  // have more after it: the next page, perhaps empty, tells.
  query.count = wanted < store::max_audit_page ? wanted + 1 : wanted;
  auto locked = server.lock_store();
  auto entries = store::store_query_audit(locked, admin.network, query);
  if (!entries) return refuse(answer_from_store_error(entries.error()));
  proto::AuditPage page;
  const std::size_t got = entries->size();
  // With a limit of 50, and a largest page above that, the query asks for 51. If 51 come, the last
  // is cut and next is the id of the 50th, so the following page can start after it. If 50 or
  // fewer come, next stays empty.
  if (got > wanted) entries->resize(wanted);
  if (got > wanted || (wanted == store::max_audit_page && got == wanted)) page.next = entries->back().id;
  // Moved only now, because next was read from the last entry.
  page.entries = std::move(*entries);
  return proto::control_answer::Audit{std::move(page)};
}

// Writes to the log and the audit record only. No rule or device changes, so unlike the rule
// requests it calls no announce_change.
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::Note& request) {
  std::string text;
  if (auto* opened = std::get_if<proto::note_action::ConsoleOpened>(&request.action)) {
    text = opened->read_only ? "opened the web console, for looking only" : "opened the web console";
  } else {
    // std::get throws on any other alternative, so a new kind of note needs its own branch before
    // this one.
    const auto& asked = std::get<proto::note_action::UpdateAsked>(request.action);
    // The lock, the device list and found all end with this block; by then text has its own copy
    // of the name.
    auto locked = server.lock_store();
    auto devices = store::store_list_devices(locked, admin.network);
    if (!devices) return refuse(answer_from_store_error(devices.error()));
    const proto::Device* found = nullptr;
    for (const auto& d : *devices) {
      if (d.id == asked.device) found = &d;
    }
    // An id from outside the admin's network ends here, before anything is logged or recorded.
    if (!found) return refuse(ControlErrorCode::NotFound, "no such device in this network");
    text = fmt::format("asked {} to update Quorvel", found->name);
  }
  log().info("noted by={} action={}", admin.device.name, text);
  record_audit(server, admin.network, admin.device.id, text);
  return proto::control_answer::Noted{};
}

}  // namespace quorvel::server
