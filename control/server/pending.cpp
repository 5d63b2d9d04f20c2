// Requests whose families are still being written answer plainly.

#include "control/server/families.hpp"

namespace quorvel::server {

namespace {
Answered not_yet() { return refuse(ControlErrorCode::Invalid, "this control plane does not serve this request yet"); }
}  // namespace

Answered handle_create_join_key(const ControlServer&, const Caller&, const rq::CreateJoinKey&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::ListKeys&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::RevokeKey&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::ListUsers&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::AddUser&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::RemoveUser&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::SetUserRole&) { return not_yet(); }
Answered handle_list_rules(const ControlServer&, const Caller&) { return not_yet(); }
Answered handle_signed_rules(const ControlServer&, const Caller&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::AddRule&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::RemoveRule&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::QueryAudit&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::Note&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::ChangeSettings&) { return not_yet(); }
Answered handle_run_as(const ControlServer&, const Caller&) { return not_yet(); }
Answered handle_run_as_report(const ControlServer&, const Caller&, const rq::RunAsReport&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::EditRunAs&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::RunAsSealed&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::ConnectionMap&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::ReportNow&) { return not_yet(); }

}  // namespace quorvel::server
