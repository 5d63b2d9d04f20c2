#include "daemon/run/refusals.hpp"

#include <limits>

#include "base/log.hpp"
#include "crypto/endpoint_id.hpp"

namespace quorvel::daemon {
namespace {

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

Task<void> watch_revocations(std::weak_ptr<Trust> weak_trust, std::weak_ptr<Sessions> weak_sessions,
                             std::weak_ptr<AuditLog> weak_audit, Watch<std::uint64_t>::Reader changes,
                             PermissionTable before) {
  for (;;) {
    if (auto changed = co_await changes.changed(); !changed) co_return;
    (void)changes.get();
    auto trust = weak_trust.lock();
    auto sessions = weak_sessions.lock();
    auto audit = weak_audit.lock();
    if (!trust || !sessions || !audit) co_return;
    before = revoke_lost_access(*trust, *sessions, *audit, before);
  }
}

}  // namespace

void reject_untrusted_peer(const Agent& agent, const proto::EndpointId& peer) {
  auto note = agent.rejections->note(peer, agent.trust->clock().steady_now());
  if (std::holds_alternative<rejection::Report>(note)) {
    log().warn("rejected untrusted peer peer={}", crypto::format_endpoint_id(peer));
    append_audit_record(*agent.audit, peer, proto::audit_event::Rejected{});
  } else if (const auto* sum = std::get_if<rejection::SumUpAfter>(&note)) {
    if (agent.tasks)
      agent.tasks->spawn(report_rejected_more(sum->left, agent.rejections, agent.audit, agent.trust->clock()),
                         "rejected peers summary");
  }
}

Task<void> report_rejected_more(Duration left, std::shared_ptr<Rejections> rejections,
                                std::shared_ptr<AuditLog> audit, Clock& clock) {
  co_await clock.sleep(left);
  const RejectedMore more = rejections->take();
  log().warn("rejected more untrusted peers connections={} devices={}", more.connections, more.devices);
  append_audit_record(*audit, std::nullopt, proto::audit_event::RejectedMore{more.connections, more.devices});
}

PermissionTable revoke_lost_access(Trust& trust, Sessions& sessions, AuditLog& audit,
                                   const PermissionTable& before) {
  // Ordered by endpoint id; the value says whether all access was lost.
  std::map<proto::EndpointId, bool> acting;
  for (const auto& [peer, old] : before) {
    const auto now = trust.peer_permissions(peer);
    if (!has_some_permission(now)) {
      acting[peer] = true;
    } else if (old.has(proto::Permissions::shell) && !now.has(proto::Permissions::shell)) {
      acting[peer] = false;
    }
  }
  for (const auto& peer : sessions.shell_peers()) {
    if (!trust.peer_permissions(peer).has(proto::Permissions::shell)) acting.emplace(peer, false);
  }
  for (const auto& [peer, lost_all] : acting) {
    const std::size_t stopped = sessions.stop_peer_shells(peer);
    if (stopped == 0 && !lost_all) continue;
    log().warn("access revoked peer={} shells_stopped={} lost_all={}", crypto::format_endpoint_id(peer), stopped,
               lost_all);
    const auto counted = static_cast<std::uint32_t>(
        std::min<std::size_t>(stopped, std::numeric_limits<std::uint32_t>::max()));
    append_audit_record(audit, peer, proto::audit_event::Revoked{counted});
  }
  return trust.allowed_peers();
}

void start_revocation_watch(const Agent& agent) {
  std::call_once(*agent.reaper, [&] {
    auto changes = agent.trust->generation().reader();
    PermissionTable first = agent.trust->allowed_peers();
    if (agent.tasks)
      agent.tasks->spawn(watch_revocations(agent.trust, agent.sessions, agent.audit, std::move(changes),
                                           std::move(first)),
                         "revocation watcher");
  });
}

}  // namespace quorvel::daemon
