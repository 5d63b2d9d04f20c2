// Requests whose families are still being written answer plainly.

#include "control/server/families.hpp"

namespace quorvel::server {

namespace {
// The handlers below leave their arguments unnamed and answer through this alone, so each request
// gets a plain refusal with the Invalid code, whoever the caller is; nothing is read from the
// store or changed.
Answered not_yet() { return refuse(ControlErrorCode::Invalid, "this control plane does not serve this request yet"); }
}  // namespace

Answered handle_run_as(const ControlServer&, const Caller&) { return not_yet(); }
Answered handle_run_as_report(const ControlServer&, const Caller&, const rq::RunAsReport&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::EditRunAs&) { return not_yet(); }
Answered handle_admin_request(const ControlServer&, const Caller&, const rq::RunAsSealed&) { return not_yet(); }

}  // namespace quorvel::server
