#pragma once
// The JSON form of an audit event, as the `event` member of a line of
// audit.log holds it:
//
//   "Rejected"                                       the one variant without fields
//   {"PortOpen":{"port":22,"outcome":{"Refused":"no rule allows it"}}}
//   {"Exec":{"argv":["ls","-l"],"cwd":null,"outcome":{"Ok":"exit 0"}}}
//
// Written compact, every field in declared order (also empty ones); a
// permission by its capitalised name ("Exec" .. "Usb"), an outcome as an
// object with one key, a socket address as "10.0.0.5:443" or "[fe80::1]:443".
//
// Read back leniently in what may vary (member order, unknown members, a
// missing `cwd`, {"Rejected":null}) and strictly in the rest: an unknown
// variant, permission or outcome name, an outcome written as a bare string,
// a number too wide for its field, a missing field ("missing field `argv`")
// and a `to` that is no socket address make the whole event unreadable.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {

nlohmann::ordered_json audit_event_json(const proto::AuditEvent& event);
// The compact text of audit_event_json.
std::string audit_event_json_text(const proto::AuditEvent& event);

Result<proto::AuditEvent> audit_event_from_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::daemon
