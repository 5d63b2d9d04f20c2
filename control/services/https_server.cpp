/*
 * Answers one HTTPS certificate request per connection, from admission to the finished reply.
 * serve reads and decodes the frame, handle_https_request picks the handler, and a refusal travels
 * back as an ordinary Refused answer. Handlers settle the caller's rights before they take the
 * store lock. Those that write release it before they record an audit line or announce a change.
 * Machines ask, fetch their certificates and report what they serve; admins list and hand over
 * certificates within their own network.
 */
#include "control/services/https_server.hpp"

#include <fmt/format.h>

#include <array>

#include "base/log.hpp"
#include "control/server/frames.hpp"
#include "control/services/topic_connection.hpp"
#include "control/store/devices.hpp"
#include "control/store/https.hpp"
#include "control/wire/serving_checks.hpp"
#include "mesh/https/ask_review.hpp"
#include "proto/frame.hpp"

namespace quorvel::services {

namespace {

using proto::ControlErrorCode;
using server::Refusable;
namespace req = proto::https_request;
namespace ans = proto::https_answer;

// In the order of the request numbers 0 to 5. They go into the refusal for a body that does not
// decode.
constexpr std::array<std::string_view, 6> request_names{"Ask", "Mine", "List", "Give", "Serving", "AllServing"};
// With the size limit below, one Give carries at most 16 times 4096, or 65536, bytes of
// certificates, which fits well within the request limit of 262144.
constexpr std::size_t max_certificates = 16;
constexpr std::size_t max_certificate_bytes = 4096;

const Logger& log() {
  static const Logger logger = log_for(https_log_target);
  return logger;
}

// Only the wants count: two asks that differ in any other field are still the same ask here.
bool same_wants(const proto::Ask& a, const proto::Ask& b) { return a.wants == b.wants; }

// Names come out in the order of the wants, repeats included; an ask without names gives an empty
// text, which give relies on for its audit line.
std::string ask_names(const proto::Ask& ask) {
  std::string out;
  for (const auto& want : ask.wants) {
    for (const auto& name : want.names) {
      if (!out.empty()) out += ", ";
      out += name;
    }
  }
  return out;
}

unexpected<proto::ControlError> busy() {
  return server::refuse(ControlErrorCode::Busy, std::string(server::busy_message));
}

// Stores a machine's signed ask. Access, device kind, the machine named in the ask and the shape
// of its wants are checked first, so an ask refused for one of these never reaches the rate
// limiter or the store.
Refusable<proto::HttpsAnswer> ask(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                  const proto::SignedAsk& signed_ask) {
  auto caller = server::check_device_access(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  if (caller->device.kind != proto::DeviceKind::Agent)
    return server::refuse(ControlErrorCode::Forbidden, "only machines get certificates");
  if (signed_ask.ask.machine != caller_id)
    return server::refuse(ControlErrorCode::Forbidden, "a machine asks for itself");
  if (auto wrong = mesh::https::check_wants(signed_ask.ask.wants); !wrong)
    return server::refuse(ControlErrorCode::Invalid, std::move(wrong).error().text());
  if (!server.limits().offers.allow(caller_id, true, server.clock().steady_now())) return busy();
  // Holds the entry as it was before this ask. It is read under the same lock as the write that
  // follows, so no other request can change the entry in between.
  std::optional<proto::Entry> before;
  {
    auto locked = server.lock_store();
    auto entry = store::store_https_entry(locked, caller_id);
    if (!entry) return server::refuse(server::answer_from_store_error(entry.error()));
    before = std::move(*entry);
    auto stored = store::store_https_ask(locked, signed_ask);
    if (!stored) return server::refuse(server::answer_from_store_error(stored.error()));
  }
  // The new signed ask is stored by now even if its wants are unchanged; only the log, the audit
  // line and the announcement are skipped. A machine that repeats its ask thus does not wake the
  // watchers each time.
  if (before && before->ask && same_wants(before->ask->ask, signed_ask.ask)) return proto::HttpsAnswer(ans::Done{});
  log().info("asks for certificates machine={}", caller->device.name);
  server::record_audit(server, caller->network, caller_id,
                       "asks for a certificate: " + ask_names(signed_ask.ask));
  server::announce_change(server, caller->network);
  return proto::HttpsAnswer(ans::Done{});
}

// Keeps the certificates an admin hands over for a machine. Their content is not looked at, only
// their number and size; the admin's id and the time are stored with them.
Refusable<proto::HttpsAnswer> give(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                   const req::Give& given) {
  auto caller = server::require_admin(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  // An empty list passes, as do 16 certificates of 4096 bytes; a 17th, an empty one or one of 4097
  // bytes refuses the whole request.
  bool shaped = given.certs.size() <= max_certificates;
  for (const auto& cert : given.certs) shaped = shaped && !cert.empty() && cert.size() <= max_certificate_bytes;
  if (!shaped) return server::refuse(ControlErrorCode::Invalid, "these cannot be a machine's certificates");
  std::optional<proto::SignedAsk> answered;
  std::string machine_name;
  {
    auto locked = server.lock_store();
    auto machine = store::store_get_device(locked, given.machine);
    if (!machine) return server::refuse(server::answer_from_store_error(machine.error()));
    // An unknown id, a machine of another network and a device that is no machine get the same
    // answer, so an admin cannot tell them apart.
    if (!*machine || (*machine)->network != caller->network || (*machine)->device.kind != proto::DeviceKind::Agent)
      return server::refuse(ControlErrorCode::NotFound, "no such machine in this network");
    machine_name = (*machine)->device.name;
    auto stored = store::store_machine_certificate(locked, given.machine, given.certs, given.asked_ms, caller_id,
                                                   server.now_ms());
    if (!stored) return server::refuse(server::answer_from_store_error(stored.error()));
    answered = std::move(*stored);
  }
  // The store may give back no ask; the audit line then names just the machine.
  const std::string names = answered ? ask_names(answered->ask) : std::string();
  server::record_audit(server, caller->network, caller_id,
                       names.empty() ? "signed certificates for " + machine_name
                                     : fmt::format("signed a certificate for {}: {}", machine_name, names));
  log().info("certificates given by={} machine={}", caller->device.name, machine_name);
  return proto::HttpsAnswer(ans::Done{});
}

// Keeps a machine's report of what it serves, under the caller's own id. It draws on the same
// offers limiter as ask, and every stored report is announced, without comparing it to the last.
Refusable<proto::HttpsAnswer> serving(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                      const proto::Serving& report) {
  auto caller = server::check_device_access(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  if (caller->device.kind != proto::DeviceKind::Agent)
    return server::refuse(ControlErrorCode::Forbidden, "only machines serve over HTTPS");
  if (auto wrong = wire::check_serving(report)) return server::refuse(ControlErrorCode::Invalid, std::move(*wrong));
  if (!server.limits().offers.allow(caller_id, true, server.clock().steady_now())) return busy();
  // The lambda bounds the lock: it is released on return, before the result is examined and the
  // change announced.
  auto stored = [&] {
    auto locked = server.lock_store();
    return store::store_https_serving(locked, caller_id, report, server.now_ms());
  }();
  if (!stored) return server::refuse(server::answer_from_store_error(stored.error()));
  server::announce_change(server, caller->network);
  return proto::HttpsAnswer(ans::Done{});
}

// Runs one connection to its end. The admission stays in scope until the coroutine finishes, and
// so spans the waits for the request and the reply.
Task<void> serve(server::ControlServer server, std::shared_ptr<p2p::Connection> conn) {
  const proto::EndpointId peer = conn->remote_id();
  auto admission = server::admit_connection(server.limits(), peer, server::device_exists(server, peer), conn);
  if (!admission) {
    conn->close(server::too_many_connections_code, server::too_many_connections);
    co_return;
  }
  auto request = co_await server::accept_request(server.clock(), conn, "HTTPS", https_request_max_bytes,
                                                 https_log_target);
  if (!request) co_return;
  auto decoded = proto::decode_body<proto::HttpsRequest>(request->body);
  proto::HttpsAnswer answer;
  // A body that does not decode still gets a proper Refused answer, so the peer reads a reason
  // instead of a dropped connection.
  if (!decoded) {
    answer = ans::Refused{
        topic_unknown_request_answer(server, peer, "HTTPS", request_names, request->body, decoded.error().text())};
  } else {
    auto answered = handle_https_request(server, peer, *decoded);
    answer = answered ? std::move(*answered) : proto::HttpsAnswer(ans::Refused{answered.error()});
  }
  auto body = proto::encode_body(answer);
  auto wrote = co_await proto::write_frame(*request->send, body);
  Result<void> ended = Result<void>{};
  if (wrote) {
    Result<void> finished = co_await server::finish_answer(server.clock(), *request->send);
    ended = std::move(finished);
  } else {
    // After a failed write there is nothing to finish; both kinds of failure end in the one log
    // line below.
    ended = fail(wrote.error().to_error());
  }
  if (!ended) log().info("stream about certificates ended: {}", ended.error().text());
}

}  // namespace

Task<void> HttpsServer::accept(std::shared_ptr<p2p::Connection> conn) { co_await serve(server_, std::move(conn)); }

// Ask, Give and Serving check rights in their own handlers and Mine needs plain device access.
// Whatever is left falls through to the admin check, so a new request kind needs its branch above
// that point unless it is for admins.
Refusable<proto::HttpsAnswer> handle_https_request(const server::ControlServer& server,
                                                   const proto::EndpointId& caller_id,
                                                   const proto::HttpsRequest& request) {
  if (const auto* a = std::get_if<req::Ask>(&request)) return ask(server, caller_id, a->ask);
  if (const auto* g = std::get_if<req::Give>(&request)) return give(server, caller_id, *g);
  if (const auto* s = std::get_if<req::Serving>(&request)) return serving(server, caller_id, s->serving);
  if (std::holds_alternative<req::Mine>(request)) {
    auto caller = server::check_device_access(server, caller_id);
    if (!caller) return server::refuse(caller.error());
    auto locked = server.lock_store();
    auto entry = store::store_https_entry(locked, caller_id);
    if (!entry) return server::refuse(server::answer_from_store_error(entry.error()));
    // A machine without an entry gets an empty list, not a refusal.
    return proto::HttpsAnswer(ans::Mine{*entry ? (*entry)->certs : std::vector<proto::ByteString>{}});
  }
  auto caller = server::require_admin(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  auto locked = server.lock_store();
  if (std::holds_alternative<req::List>(request)) {
    auto entries = store::store_list_https(locked, caller->network);
    if (!entries) return server::refuse(server::storage_error(entries.error()));
    return proto::HttpsAnswer(ans::List{std::move(*entries)});
  }
  // Reached by elimination for AllServing: no test names it, so another kind added to the request
  // would be answered here too.
  auto machines = store::store_list_serving(locked, caller->network);
  if (!machines) return server::refuse(server::storage_error(machines.error()));
  return proto::HttpsAnswer(ans::Serving{std::move(*machines)});
}

}  // namespace quorvel::services
