#pragma once
// The Machines page's jobs: what its cards and dialogs ask of the control
// plane (approving a waiting device, tags, removing a machine) and of a
// machine's agent (keeping it awake, its logs). Each runs as a page job;
// its outcome comes back through the page's slots.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/state/page_client.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/trust/approve_devices.hpp"
#include "proto/agent.hpp"

namespace quorvel::desktop {

// How long a machine's agent has to answer the page.
inline constexpr std::chrono::seconds agent_answer_limit{20};


// The control plane's calls take their client and network by reference;
// these jobs own them for as long as the call runs.

// "{} is approved. ..." or "{} was refused".
Task<Result<std::string>> approval_job(mesh::RulesClient client, proto::Bytes32 network,
                                       mesh::trust::ApprovalJob job);
// "Tags of {} saved".
Task<Result<std::string>> tags_job(mesh::RulesClient client, proto::Bytes32 network, std::string name,
                                   std::vector<std::string> add, std::vector<std::string> remove);
// "{} removed from the network".
Task<Result<std::string>> remove_machine_job(mesh::RulesClient client, proto::Bytes32 network, std::string name,
                                             proto::EndpointId machine);

// Without `on` only whether it stays awake.
Task<Result<proto::AwakeState>> keep_awake_job(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId machine,
                                               std::optional<bool> on);

Task<Result<std::vector<proto::LogFile>>> read_logs_job(std::shared_ptr<p2p::Endpoint> endpoint,
                                                        proto::EndpointId machine);
Task<Result<proto::agent_answer::LogsCleared>> clear_logs_job(std::shared_ptr<p2p::Endpoint> endpoint,
                                                              proto::EndpointId machine);

}  // namespace quorvel::desktop
