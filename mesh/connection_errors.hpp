#pragma once
// The fixed texts by which the control-plane client names its connection
// failures. Each gives a new error whose message is the whole text; the
// failure's own chain is written into it and not kept as a cause.

#include <string_view>

#include "base/error.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// "connecting to the control plane {id}: {whole chain}"
Error control_connect_error(const proto::EndpointId& control, const Error& failure);
// "timed out connecting to the control plane {id}"
Error control_connect_timeout(const proto::EndpointId& control);
// "connecting to the control plane: {whole chain}"
Error control_plane_context(const Error& failure);
// "binding endpoint: {whole chain}"
Error endpoint_error(const Error& failure);
// "connecting to {id}: {the failure's own message}"
Error agent_connect_error(const proto::EndpointId& device, const Error& failure);
Error error_from_text(std::string_view text);

}  // namespace quorvel::mesh
