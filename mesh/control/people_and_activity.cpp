/*
 * Answers the desktop pages' questions about people, sign-in, audit and connections. Most
 * functions send one control request and unwrap the accepted answer, but list_users first tries
 * the rules this device holds. The two audit page functions return closures whose copies share a
 * connection through a shared_ptr, so a fetch of many pages does not dial for each. One of them
 * relies on its caller to ask in sequence, while the console link guards its dial with a
 * semaphore.
 */
#include "mesh/control/people_and_activity.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/semaphore.hpp"
#include "base/timeout.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/console_client.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/question.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {

std::vector<proto::User> users_of_draft(const rules::Draft& draft) {
  std::set<std::uint32_t> listed;
  // A person in the directory whose number the document does not list is dropped here, before the
  // roles are joined on.
  for (const auto& person : draft.document.people) listed.insert(person.number);
  std::vector<rules::Entry> entries;
  for (const auto& entry : draft.directory.people) {
    if (listed.contains(entry.number)) entries.push_back(entry);
  }
  auto users = rules::users_from_directory(entries, draft.document);
  std::sort(users.begin(), users.end(), [](const proto::User& a, const proto::User& b) { return a.email < b.email; });
  return users;
}

Task<Result<std::vector<proto::User>>> list_users(const RulesClient& client, const proto::Bytes32& network) {
  const proto::Bytes32 device = client.endpoint->id();
  auto keeper = rules::shared_keeper(device, network, std::nullopt);
  auto loading = load_rules(client, *keeper);
  auto loaded = co_await std::move(loading);
  // A failure to load the rules ends the call; it does not fall back to ListUsers.
  if (!loaded) co_return fail(std::move(loaded).error());
  // held points into loaded, which therefore has to stay alive and unmoved until the draft is
  // made. It is null when loaded holds the other outcome, and then the control plane is asked.
  const auto* held = std::get_if<std::shared_ptr<const rules::CheckedRules>>(&*loaded);
  if (held && signs_next_version(**held, device) && (*held)->directory) {
    auto draft = rules::begin_draft(**held, device, rules::unix_now_ms());
    if (!draft) co_return fail(std::move(draft).error());
    co_return users_of_draft(*draft);
  }
  auto asking = ask_control_for<proto::control_answer::Users>(client, proto::control_request::ListUsers{});
  auto users = co_await std::move(asking);
  if (!users) co_return fail(std::move(users).error());
  co_return std::move(users->users);
}

Task<Result<proto::control_answer::Sso>> sso_settings(const RulesClient& client) {
  auto asking = ask_control_for<proto::control_answer::Sso>(client, proto::control_request::Sso{});
  co_return co_await std::move(asking);
}

Task<Result<proto::control_answer::Sso>> set_sso(const RulesClient& client,
                                                 std::optional<proto::SsoSettings> settings) {
  // The limit is raised on a copy, so the caller's client keeps its own: 10 seconds become 30
  // here, 45 stay 45. The copy lives in this coroutine until the answer is in.
  RulesClient patient = client;
  patient.limit = std::max(client.limit, set_sso_min_limit);
  proto::control_request::SetSso set;
  set.settings = std::move(settings);
  auto asking = ask_control_for<proto::control_answer::Sso>(patient, std::move(set));
  co_return co_await std::move(asking);
}

Task<Result<proto::AuditPage>> query_audit(const RulesClient& client, proto::control_request::QueryAudit query) {
  auto asking = ask_control_for<proto::control_answer::Audit>(client, std::move(query));
  auto audit = co_await std::move(asking);
  if (!audit) co_return fail(std::move(audit).error());
  co_return std::move(audit->page);
}

namespace {

// Closes the connection when its last owner goes, be that a copy of the page function or a
// question still running. Copying is deleted because a second holder would close the same
// connection early.
struct HeldConnection {
  std::shared_ptr<p2p::Connection> conn;
  HeldConnection() = default;
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection() {
    if (conn) conn->close(0, "done");
  }
};

// Takes client and held by value, so they live in the coroutine's frame. Nothing locks held->conn
// while it is being made, so a question must end before the next one starts.
Task<Result<proto::AuditPage>> query_audit_held(RulesClient client, std::shared_ptr<HeldConnection> held,
                                                proto::control_request::QueryAudit query) {
  // A lost connection is noticed here, at the next question. A failed dial leaves conn empty, and
  // the question after it dials again.
  if (!held->conn || held->conn->close_reason()) {
    held->conn.reset();
    auto conn = co_await connect_control_plane(client, std::string(control_protocol_name));
    if (!conn) co_return fail(std::move(conn).error());
    held->conn = std::move(*conn);
  }
  proto::ControlRequest request;
  request.request = std::move(query);
  auto ask = ask_over_stream<proto::ControlAnswer>(*held->conn, request);
  // The limit runs from the question on and does not include the connecting above.
  auto answer = co_await with_timeout(real_clock(), client.limit, std::move(ask));
  if (!answer) {
    if (answer.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    co_return fail(std::move(answer).error());
  }
  // Tested before answer_as, so that a refusal keeps its own error.
  if (auto* error = std::get_if<proto::control_answer::Error>(&*answer))
    co_return fail(control_refused(std::move(error->error)));
  auto audit = answer_as<proto::control_answer::Audit>(std::move(*answer));
  if (!audit) co_return fail(std::move(audit).error());
  co_return std::move(audit->page);
}

}  // namespace

AuditPages audit_pages_on_one_connection(const RulesClient& client) {
  auto held = std::make_shared<HeldConnection>();
  // The lambda is no coroutine itself: it copies its captures into the task's parameters, so a
  // task may outlive the function that made it.
  return [client, held](proto::control_request::QueryAudit query) {
    return query_audit_held(client, held, std::move(query));
  };
}

// What copies of a link share. The single permit of lock guards conn while it is checked, dialled
// and replaced.
struct ConsoleLink::Held {
  Semaphore lock{1};
  std::shared_ptr<p2p::Connection> conn;
};

ConsoleLink::ConsoleLink(RulesClient client) : client(std::move(client)), held(std::make_shared<Held>()) {}

namespace {

// The link's connection, made when there is none or the last one closed.
Task<Result<std::shared_ptr<p2p::Connection>>> link_connection(const ConsoleLink& link) {
  auto taking = link.held->lock.acquire();
  // The permit is kept until this coroutine ends, dial included. Two first questions thus make one
  // connection: the second waits, then finds conn set. The questions themselves run without the
  // permit, side by side.
  auto permit = co_await std::move(taking);
  if (!permit) co_return fail(std::move(permit).error());
  auto& held = *link.held;
  if (held.conn && held.conn->close_reason()) held.conn.reset();
  if (!held.conn) {
    auto dialling = dial_control_plane(link.client, std::string(console_protocol_name));
    auto conn = co_await std::move(dialling);
    if (!conn) {
      if (conn.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
      co_return fail(control_plane_context(conn.error()));
    }
    held.conn = std::move(*conn);
  }
  co_return held.conn;
}

Task<Result<proto::AuditPage>> console_audit_page(ConsoleLink link, proto::Secret secret, bool passive,
                                                  proto::control_request::QueryAudit query) {
  auto connecting = link_connection(link);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  // A reference of its own keeps the connection alive while the answer is awaited, even if another
  // question replaces the link's.
  std::shared_ptr<p2p::Connection> connection = std::move(*conn);
  // Filled by position, so the order here must match the fields of Activity.
  proto::console_view::Activity activity{std::move(query.source), std::move(query.peer_name),
                                         std::move(query.peer_user), query.since_ms, query.after_id,
                                         query.oldest_first, query.limit};
  const proto::ConsoleRequest request = proto::console_request::View{secret, passive, std::move(activity)};
  auto asking = ask_open_console(*connection, request, link.client.limit);
  auto answer = co_await std::move(asking);
  if (!answer) {
    // Closing gives the connection a close reason, which makes link_connection dial anew. It also
    // ends the other questions still running on it.
    connection->close(0, "again");
    if (answer.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    co_return fail(std::move(answer).error());
  }
  if (auto* page = std::get_if<proto::console_answer::Activity>(&*answer)) co_return std::move(page->page);
  // From here on the stream has worked and brought an answer, so the connection stays open, even
  // for a refusal.
  if (std::holds_alternative<proto::console_answer::Closed>(*answer)) co_return fail(console_locked());
  if (auto* refused = std::get_if<proto::console_answer::Refused>(&*answer))
    co_return fail(refusal_error(refused->error));
  co_return fail(fmt::format("unexpected response: {}", proto::diag_text(*answer)));
}

}  // namespace

AuditPages console_audit_pages(ConsoleLink link, proto::Secret secret, bool passive) {
  return [link = std::move(link), secret, passive](proto::control_request::QueryAudit query) {
    return console_audit_page(link, secret, passive, std::move(query));
  };
}

Task<Result<proto::ConnectionMap>> connection_map(const RulesClient& client) {
  auto asking = ask_control_for<proto::control_answer::ConnectionMap>(client, proto::control_request::ConnectionMap{});
  auto map = co_await std::move(asking);
  if (!map) co_return fail(std::move(map).error());
  co_return std::move(map->map);
}

}  // namespace quorvel::mesh
