#pragma once
// The file kinds of the request dispatcher: stat, list and change answer once;
// download, upload and administrator carry their own traffic, race the loss
// of the permission they needed and write their own audit records.

#include "daemon/run/request_services.hpp"

namespace quorvel::daemon {

Task<proto::AgentAnswer> answer_stat(ServedRequest& served, const proto::AgentRequest& request);
Task<proto::AgentAnswer> answer_list(ServedRequest& served, const proto::AgentRequest& request);
Task<proto::AgentAnswer> answer_change(ServedRequest& served, const proto::AgentRequest& request);
Task<Result<void>> serve_download(ServedRequest& served, proto::AgentRequest request);
Task<Result<void>> serve_upload(ServedRequest& served, proto::AgentRequest request);
// One file request as the machine's administrator, through sudo.
Task<Result<void>> serve_administrator(ServedRequest& served, proto::AgentRequest request);

// What a transfer watches: the peer's permission under the trust state.
files::PermissionWatch permission_watch(const Agent& agent, const proto::EndpointId& peer,
                                        proto::Permission permission);

}  // namespace quorvel::daemon
