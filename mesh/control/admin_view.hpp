#pragma once
// What an admin's device reads of the signed rules from its own verified
// copy instead of asking the control plane: the access rules, the port rules
// between machines, and (for join keys and settings) the draft they come
// from. A device that does not sign the newest version, or whose copy lacks
// the list of people, asks the control plane as any member does.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/access.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::mesh {

// The wall clock in Unix milliseconds (0 before 1970): the time of every
// admin action's draft.
inline std::uint64_t now_ms() { return rules::unix_now_ms(); }

// One plain request on quorvel/control/4 whose answer must be of variant T.
template <class T>
Task<Result<T>> ask_control_for(const RulesClient& client, proto::ControlRequestKind kind) {
  proto::ControlRequest request;
  request.request = std::move(kind);
  auto asking = ask_control(client, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  co_return answer_as<T>(std::move(*answer));
}

// An editable draft of the newest verified rules, made now; none when the
// rules are not signed, this device does not sign them, or its copy lacks
// the list of people. Nothing of it is ever proposed.
Task<Result<std::optional<rules::Draft>>> admin_view(const RulesClient& client, const proto::Bytes32& network);

// The access rules in the draft's order with people named by address; from
// the control plane (ListRules) when admin_view gives no draft.
Task<Result<std::vector<proto::Rule>>> list_rules(const RulesClient& client, const proto::Bytes32& network);

// The port rules with people named by address: from the draft when
// admin_view gives one, otherwise from the control plane (ListPortRules on
// quorvel/network/1, within the client's limit).
Task<Result<std::vector<proto::PortRule>>> list_port_rules(const RulesClient& client, const proto::Bytes32& network);

}  // namespace quorvel::mesh
