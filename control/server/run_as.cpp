// Accounts for commands: the policy, the machines' reports, sealed passwords.

#include <fmt/format.h>
#include <set>

#include "base/log.hpp"
#include "control/server/families.hpp"
#include "mesh/rules/run_as_edit.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/report_cleaning.hpp"
#include "control/store/run_as.hpp"
#include "control/store/trust.hpp"
#include "control/store/watch_streams.hpp"

namespace quorvel::server {

using mesh::rules::RunAsPolicy;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

// One lock covers all the reads, so the signed check, the policy and the reports describe the same
// state of the store.
Answered overview(const ControlServer& server, std::string_view network) {
  auto locked = server.lock_store();
  auto is_signed = store::store_has_signed_rules(locked, network);
  if (!is_signed) return refuse(answer_from_store_error(is_signed.error()));
  proto::run_as::Overview out;
  // Exactly one source fills the policy: the signed rules where the network has them, else the
  // stored one that admins edit on this server.
  if (*is_signed) {
    // The signed rules carry the policy as admins' devices signed it.
    auto known = store::store_load_trust(locked, network);
    if (!known) return refuse(answer_from_store_error(known.error()));
    // Where no trust is stored, the policy keeps its default value and the reports are still sent.
    if (*known) out.policy = (*known)->document.run_as;
  } else {
    auto policy = store::store_run_as_policy(locked, network);
    if (!policy) return refuse(answer_from_store_error(policy.error()));
    // These are the stored bytes as they are: they are not decoded here, so the mending in
    // stored_policy shows only after an edit has written it back.
    out.policy = std::move(*policy);
  }
  auto reports = store::store_run_as_reports(locked, network);
  if (!reports) return refuse(answer_from_store_error(reports.error()));
  out.reports = std::move(*reports);
  return proto::control_answer::RunAs{std::move(out)};
}

// The stored policy as edits start from it. Servers before the shared
// checks kept a password version for accounts without a password, which
// machines refuse; such a policy is mended on its next edit.
std::optional<RunAsPolicy> stored_policy(const std::vector<std::uint8_t>& wire) {
  // Empty bytes stand for a policy without accounts or uses, so a network's first edit has
  // something to start from.
  if (wire.empty()) return RunAsPolicy{};
  auto policy = proto::decode_body<RunAsPolicy>(wire);
  if (!policy) return std::nullopt;
  // Only the decoded copy changes here; the store sees it when an edit succeeds.
  for (auto& a : policy->accounts)
    if (std::holds_alternative<proto::account_logon::WithoutPassword>(a.logon)) a.version = 0;
  return std::move(*policy);
}

}  // namespace

Answered handle_run_as(const ControlServer& server, const Caller& caller) { return overview(server, caller.network); }

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::EditRunAs& request) {
  // Reading, editing and writing share one lock, so two admins' edits cannot overwrite each other.
  // The lock ends with the lambda, before overview takes it again for the answer.
  store::StoreResult<std::string> described = [&]() -> store::StoreResult<std::string> {
    auto locked = server.lock_store();
    auto wire = store::store_run_as_policy(locked, admin.network);
    if (!wire) return unexpected<store::StoreError>(std::move(wire).error());
    auto policy = stored_policy(*wire);
    // Refusing here leaves the unreadable bytes in the store instead of replacing them with a
    // policy made from nothing.
    if (!policy)
      return unexpected<store::StoreError>(store::StoreError::db("the accounts for commands cannot be read"));
    auto devices = store::store_list_devices(locked, admin.network);
    if (!devices) return unexpected<store::StoreError>(std::move(devices).error());
    // The kind is checked as well as the id, so the id of a client device does not count as a
    // machine.
    auto is_machine = [&](const EndpointId& id) {
      return std::any_of(devices->begin(), devices->end(),
                         [&](const auto& d) { return d.id == id && d.kind == proto::DeviceKind::Agent; });
    };
    // The edit works on the local policy. If it fails, that copy is dropped, nothing is written,
    // and the admin gets its message as invalid input.
    auto text = mesh::rules::apply_run_as_edit(*policy, request.edit, is_machine);
    if (!text) return unexpected<store::StoreError>(store::StoreError::invalid(text.error().message()));
    auto stored = store::store_set_run_as_policy(locked, admin.network, mesh::rules::encode_run_as_part(*policy),
                                                 admin.device.name, server.now_ms());
    if (!stored) return unexpected<store::StoreError>(std::move(stored).error());
    return std::move(*text);
  }();
  // Only a stored edit is logged, audited and announced to watchers.
  if (!described) return refuse(answer_from_store_error(described.error()));
  log().info("accounts for commands: {} by={}", *described, admin.device.name);
  record_audit(server, admin.network, admin.device.id, *described);
  announce_change(server, admin.network);
  return overview(server, admin.network);
}

Answered handle_run_as_report(const ControlServer& server, const Caller& caller, const rq::RunAsReport& request) {
  // Cleaning comes before the lock, and the cleaned report is the one that is compared and kept.
  const auto report = store::clean_run_as_report(request.report);
  store::StoreResult<bool> changed = [&] {
    auto locked = server.lock_store();
    return store::store_save_run_as_report(locked, caller.device.id, report);
  }();
  if (!changed) return refuse(answer_from_store_error(changed.error()));
  // A report that changes nothing still gets Noted, but it wakes no watcher and adds no log line.
  if (*changed) {
    log().info("accounts for commands checked machine={}", caller.device.name);
    announce_change(server, caller.network);
  }
  return proto::control_answer::Noted{};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RunAsSealed& request) {
  store::StoreResult<void> kept = [&] {
    auto locked = server.lock_store();
    return store::store_keep_sealed(locked, admin.network, request.passwords);
  }();
  if (!kept) return refuse(answer_from_store_error(kept.error()));
  // The set names each account once, however many machines it was sealed for: three entries for
  // "svc" read "sealed the password of svc for 3 machines". Only names and the count enter the
  // audit text, not the sealed data.
  std::set<std::string> accounts;
  for (const auto& entry : request.passwords) accounts.insert(entry.account);
  record_audit(server, admin.network, admin.device.id,
               fmt::format("sealed the password of {} for {} machines", fmt::join(accounts, ", "),
                           request.passwords.size()));
  announce_change(server, admin.network);
  return proto::control_answer::Noted{};
}

}  // namespace quorvel::server
