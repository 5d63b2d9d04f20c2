#pragma once
// The request families behind the dispatcher's gates. Each runs after its
// gate with the caller record, and follows the order of a successful change:
// the store call, the log event, the control audit record, the change
// announcement, then the answer.

#include <vector>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "control/store/server_settings.hpp"
#include "proto/control_request.hpp"

namespace quorvel::server {

namespace rq = proto::control_request;

// Devices and enrolment.
Answered handle_join(const ControlServer& server, const EndpointId& id, const rq::Join& request);
Refusable<std::vector<proto::Device>> network_view(const ControlServer& server, const Caller& caller);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RemoveDevice& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ApproveDevice& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::SetTags& request);

// Join keys and people.
Answered handle_create_join_key(const ControlServer& server, const Caller& caller, const rq::CreateJoinKey& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ListKeys& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RevokeKey& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ListUsers& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::AddUser& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RemoveUser& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::SetUserRole& request);

// Access rules, the signed rules' version, activity and notes.
Answered handle_list_rules(const ControlServer& server, const Caller& caller);
Answered handle_signed_rules(const ControlServer& server, const Caller& caller);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::AddRule& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RemoveRule& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::QueryAudit& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::Note& request);

// Network settings.
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ChangeSettings& request);

// Relays.
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::Relays& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::SetRelays& request);
// The relays the network's devices use, and the fallback relays.
struct NetworkRelayLists {
  std::vector<std::string> relays;
  std::vector<std::string> fallback;
  bool operator==(const NetworkRelayLists&) const = default;
};
// Those of a network with `own` relays when the control plane's are `control`.
NetworkRelayLists relay_lists_for(const store::OwnRelays& own, const std::vector<std::string>& control);
Refusable<NetworkRelayLists> relays_for_network(const ControlServer& server, std::string_view network);
Refusable<NetworkRelayLists> relays_for_network(store::LockedStore& locked, std::string_view network);

// Accounts for commands.
Answered handle_run_as(const ControlServer& server, const Caller& caller);
Answered handle_run_as_report(const ControlServer& server, const Caller& caller, const rq::RunAsReport& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::EditRunAs& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RunAsSealed& request);

// The connection map and asking devices to report (their code is the
// connection-map service's; these forward to it when it is installed).
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ConnectionMap& request);
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ReportNow& request);

// Requests the dispatcher routes elsewhere never reach this overload.
template <class R>
Answered handle_admin_request(const ControlServer&, const Caller&, const R&) {
  return refuse(proto::ControlErrorCode::Invalid, std::string(own_stream_message));
}

}  // namespace quorvel::server
