#pragma once
// Questions of the desktop pages on quorvel/control/4, one request and one
// accepted answer each:
//
//   list_users       ListUsers        <- Users(User[])
//   sso_settings     Sso              <- Sso{settings?, ticket?}
//   set_sso          SetSso(settings?) <- Sso, the settings as saved
//   query_audit      QueryAudit(query) <- Audit(AuditPage)
//   connection_map   ConnectionMap    <- ConnectionMap
//
// An Error answer is the control plane's refusal; any other answer fails
// with "unexpected response: " and its debugging form. The people are
// special: an admin's device of a network with signed rules reads them from
// its own verified rules and asks nothing, so the page shows what the rules
// say, not only what the control plane reports.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/audit.hpp"
#include "proto/control_answer.hpp"
#include "proto/console.hpp"
#include "proto/control_request.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// Saving company sign-in checks the issuer on the way, which takes longer.
inline constexpr Duration set_sso_min_limit = std::chrono::seconds(30);

// From the rules' draft when this device signs the newest version and the
// rules carry their list of people; from ListUsers otherwise.
Task<Result<std::vector<proto::User>>> list_users(const RulesClient& client, const proto::Bytes32& network);

// The people of a draft as the rules show them: each person of the directory
// that the document lists too, with the document's role and the number of
// the draft's devices that are theirs; ordered by e-mail address, bytewise.
std::vector<proto::User> users_of_draft(const rules::Draft& draft);

Task<Result<proto::control_answer::Sso>> sso_settings(const RulesClient& client);
// Absent `settings` turns company sign-in off. The client's limit is raised
// to at least set_sso_min_limit.
Task<Result<proto::control_answer::Sso>> set_sso(const RulesClient& client, std::optional<proto::SsoSettings> settings);

// The query goes as the caller gives it.
Task<Result<proto::AuditPage>> query_audit(const RulesClient& client, proto::control_request::QueryAudit query);

// query_audit for a fetch of many pages: the questions go one after another
// on one connection to the control plane, each on a stream of its own, so
// the fetch makes one handshake instead of one a page. The connection is
// made on the first question (again when it was lost) and closed when the
// last copy of the function goes. Errors as query_audit's.
using AuditPages = std::function<Task<Result<proto::AuditPage>>(proto::control_request::QueryAudit)>;
AuditPages audit_pages_on_one_connection(const RulesClient& client);

// A website console session's way to the control plane: one connection on
// quorvel/console/1 that every question asked through the link shares (each
// on a stream of its own), made on the first question and again once it was
// closed. Copies share the connection.
struct ConsoleLink {
  explicit ConsoleLink(RulesClient client);
  RulesClient client;  // the control plane, the endpoint and the time limit
  struct Held;
  std::shared_ptr<Held> held;
};

// The audit pages of a website console session, asked as the session's
// Activity view (`passive`: the question is not the visitor's use of it).
// No connection in time: "the control plane does not answer"; another
// failure to connect: "connecting to the control plane: {cause}". A question
// that times out ("the control plane does not answer") or whose stream fails
// closes the link's connection with 0 "again", so that the next one connects
// anew. Closed: "the console is locked"; Refused: its error; any other
// answer: "unexpected response: {}".
AuditPages console_audit_pages(ConsoleLink link, proto::Secret secret, bool passive);

Task<Result<proto::ConnectionMap>> connection_map(const RulesClient& client);

}  // namespace quorvel::mesh
