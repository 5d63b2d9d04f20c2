/*
 * Builds the shared parts of one run's agent, so that copies of the returned handle point at the
 * same objects.
 */
#include "daemon/run/agent.hpp"

#include "daemon/run/screen_sessions.hpp"

namespace quorvel::daemon {

Agent new_agent(std::set<proto::EndpointId> trusted, std::chrono::seconds detach_grace,
                std::shared_ptr<AuditLog> audit, std::shared_ptr<TaskGroup> tasks, Clock& clock) {
  Agent agent;
  agent.trust = std::make_shared<Trust>(std::move(trusted), clock);
  agent.sessions = std::make_shared<Sessions>(detach_grace);
  agent.audit = std::move(audit);
  agent.connections = std::make_shared<Connections>();
  agent.rejections = std::make_shared<Rejections>();
  agent.large_requests = std::make_shared<Semaphore>(large_request_permits);
  agent.tasks = std::move(tasks);
  // A once_flag cannot be copied, so the copies of the agent share this one through the pointer,
  // and the flag holds for the whole run rather than for one connection.
  agent.reaper = std::make_shared<std::once_flag>();
  agent.files = files::new_files_state(std::nullopt);
  agent.admin = std::make_shared<files::Admin>(std::nullopt);
  agent.awake = std::make_shared<Awake>(std::nullopt);
  agent.screens = std::make_shared<Screens>();
  return agent;
}

}  // namespace quorvel::daemon
