#pragma once
// The network's settings live in two places. Whether new devices wait for an
// admin, the device age limit and the two report switches are recorded in
// the signed rules when the network has them; how long activity is kept, the
// size of the connection map and the update channel are the control plane's
// alone. A change goes to the rules first (on an admin's device), then the
// rest to the control plane with ChangeSettings.

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// Every field absent leaves that setting alone; an empty change only reads.
using SettingsChange = proto::control_request::ChangeSettings;

// The settings as they then stand; on an admin's device of a network with
// signed rules, what the rules record comes from the rules.
Task<Result<proto::NetworkSettings>> change_settings(const RulesClient& client, const proto::Bytes32& network,
                                                     SettingsChange change);

// The update channel the control plane now holds; "the control plane is too
// old for update channels; update it first" from one that does not know them.
Task<Result<proto::UpdateChannel>> set_update_channel(const RulesClient& client, proto::UpdateChannel channel);

}  // namespace quorvel::mesh
