#include "desktop/machines/machine_jobs.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "mesh/control/device_removal.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"

namespace quorvel::desktop {

Task<Result<std::string>> approval_job(mesh::RulesClient client, proto::Bytes32 network,
                                       mesh::trust::ApprovalJob job) {
  co_return co_await mesh::trust::approve_waiting_device(client, network, std::move(job));
}

Task<Result<std::string>> tags_job(mesh::RulesClient client, proto::Bytes32 network, std::string name,
                                   std::vector<std::string> add, std::vector<std::string> remove) {
  co_return co_await mesh::set_machine_tags(client, network, std::move(name), std::move(add), std::move(remove));
}

Task<Result<std::string>> remove_machine_job(mesh::RulesClient client, proto::Bytes32 network, std::string name,
                                             proto::EndpointId machine) {
  auto removed = co_await mesh::remove_device(client, network, crypto::to_hex(machine));
  if (!removed) co_return fail(std::move(removed).error());
  co_return fmt::format("{} removed from the network", name);
}

namespace {

Task<Result<std::shared_ptr<p2p::Connection>>> reach(std::shared_ptr<p2p::Endpoint> endpoint,
                                                     const proto::EndpointId& machine) {
  return mesh::session::reach_agent(std::move(endpoint), machine, agent_answer_limit);
}

}  // namespace

Task<Result<proto::AwakeState>> keep_awake_job(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId machine,
                                               std::optional<bool> on) {
  auto connection = co_await reach(std::move(endpoint), machine);
  if (!connection) co_return fail(std::move(connection).error());
  auto state = co_await mesh::session::keep_awake(**connection, on);
  (*connection)->close(0, "done");
  co_return state;
}

Task<Result<std::vector<proto::LogFile>>> read_logs_job(std::shared_ptr<p2p::Endpoint> endpoint,
                                                        proto::EndpointId machine) {
  auto connection = co_await reach(std::move(endpoint), machine);
  if (!connection) co_return fail(std::move(connection).error());
  auto logs = co_await mesh::session::read_logs(**connection);
  (*connection)->close(0, "done");
  co_return logs;
}

Task<Result<proto::agent_answer::LogsCleared>> clear_logs_job(std::shared_ptr<p2p::Endpoint> endpoint,
                                                              proto::EndpointId machine) {
  auto connection = co_await reach(std::move(endpoint), machine);
  if (!connection) co_return fail(std::move(connection).error());
  auto cleared = co_await mesh::session::clear_logs(**connection);
  (*connection)->close(0, "done");
  co_return cleared;
}

}  // namespace quorvel::desktop
