/*
 * Serves a network's DNS settings over a topic connection. accept() passes the connection on with
 * a service description, whose handler decodes a request: a watch is streamed by serve_watch(),
 * while Get and Set go through handle_dns_request() and get a single answer. A Set is checked
 * against the stored state and written under one store lock, then recorded and announced.
 * dns_watch_state() builds what a watching device is shown.
 */
#include "control/services/dns_server.hpp"

#include <array>

#include "base/log.hpp"
#include "control/server/frames.hpp"
#include "control/services/dns_records.hpp"
#include "control/services/dns_validation.hpp"
#include "control/services/port_grants.hpp"
#include "control/services/topic_connection.hpp"
#include "control/services/watch.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/wire/dns_changes.hpp"
#include "proto/frame.hpp"
#include "proto/address.hpp"

namespace quorvel::services {

namespace {

using proto::ControlErrorCode;
using server::Refusable;
namespace dns = proto::dns;

constexpr std::array<std::string_view, 3> request_names{"Get", "Set", "Watch"};
constexpr std::string_view behind_text =
    "somebody else changed the DNS settings in the meantime; look at them and try again";
constexpr std::string_view older_text =
    "this version of Quorvel does not know the network's newer DNS settings, such as its domain, and would take "
    "them away; update it first";

const Logger& log() {
  static const Logger logger = log_for(dns_log_target);
  return logger;
}

// Tells whether the settings hold something that a client unaware of these fields would drop by
// sending back only what it knows.
bool has_newer_parts(const dns::DnsSettings& s) { return s.only_listed || s.domain || !s.old_domains.empty(); }

// The answer is borrowed across the suspensions, so the caller has to keep it alive until this
// finishes.
Task<Result<void>> write_answer(server::ControlServer server, SendStream& send, const dns::DnsAnswer& answer) {
  auto body = proto::encode_body(answer);
  auto wrote = co_await proto::write_frame(send, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return co_await server::finish_answer(server.clock(), send);
}

Task<Result<void>> serve_dns_request(server::ControlServer server, proto::EndpointId peer,
                                     std::vector<std::uint8_t> body, SendStream& send) {
  auto request = proto::decode_body<dns::DnsRequest>(body);
  if (!request) {
    // A body that cannot be decoded still gets an Error answer in the protocol's own form. Whether
    // that write succeeds is not passed on: the handler reports success either way.
    auto error = topic_unknown_request_answer(server, peer, "DNS", request_names, body, request.error().text());
    const dns::DnsAnswer refused = dns::dns_answer::Error{std::move(error)};
    auto written = co_await write_answer(server, send, refused);
    (void)written;
    co_return Result<void>{};
  }
  if (std::holds_alternative<dns::dns_request::Watch>(*request)) {
    // Captures nothing: server and caller arrive with each call, so every state is built from what
    // is current at that moment.
    WatchState state = [](const auto& s, const auto& c) { return proto::encode_body(dns_watch_state(s, c)); };
    auto watched = co_await serve_watch(server, send, peer, std::move(state));
    // A failed watch returns its error at once; the stream is finished only after a watch that
    // ended well.
    if (!watched) co_return watched;
    co_return co_await server::finish_answer(server.clock(), send);
  }
  auto answered = handle_dns_request(server, peer, *request);
  dns::DnsAnswer answer = answered ? dns::DnsAnswer(dns::dns_answer::State{std::move(*answered)})
                                   : dns::DnsAnswer(dns::dns_answer::Error{answered.error()});
  co_return co_await write_answer(server, send, answer);
}

// A function-local static, so the reference that accept() hands on stays valid while its coroutine
// is suspended.
const TopicService& dns_service() {
  static const TopicService service{"DNS", dns_log_target, "stream about DNS ended", dns_request_max_bytes,
                                    serve_dns_request};
  return service;
}

Refusable<dns::DnsState> read_state(const server::ControlServer& server, const std::string& network) {
  auto locked = server.lock_store();
  auto state = store::store_dns(locked, network);
  if (!state) return server::refuse(server::storage_error(state.error()));
  return std::move(*state);
}

Refusable<dns::DnsState> set_dns(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                 const dns::dns_request::Set& set) {
  auto caller = server::require_admin(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  // From here on the settings that the validator returned are used, not the ones the request
  // carried.
  auto valid = validate_dns_settings(set.settings);
  if (!valid) return server::refuse(ControlErrorCode::Invalid, valid.error());
  const dns::DnsSettings& next = *valid;

  std::vector<std::string> sentences;
  dns::DnsState stored;
  {
    // Held from the revision check to the write, so that the checks and the
    // write see one state and of two Sets of one revision only one is written.
    auto locked = server.lock_store();
    auto state = store::store_dns(locked, caller->network);
    if (!state) return server::refuse(server::storage_error(state.error()));
    stored = std::move(*state);
    // The revision names the state the sender was looking at. If another change was stored since,
    // the numbers differ and nothing is written, so that the other change is not overwritten
    // unseen.
    if (set.revision != stored.revision) return server::refuse(ControlErrorCode::Invalid, std::string(behind_text));
    // A Set marked as older is refused only when the stored settings have such parts; while they
    // have none, it may still write.
    if (next.older.value && has_newer_parts(stored.settings))
      return server::refuse(ControlErrorCode::Invalid, std::string(older_text));
    auto ranges = store::store_network_ranges(locked, caller->network);
    if (!ranges) return server::refuse(server::storage_error(ranges.error()));
    if (auto wrong = check_dns_in_network(next, *ranges, proto::label_from_name(caller->network_name)))
      return server::refuse(ControlErrorCode::Invalid, std::move(*wrong));
    auto devices = store::store_list_devices(locked, caller->network);
    if (!devices) return server::refuse(server::storage_error(devices.error()));
    if (auto clash = check_dns_record_targets(next, stored.settings, *devices))
      return server::refuse(ControlErrorCode::Invalid, std::move(*clash));
    sentences = wire::describe_dns_changes(stored.settings, next);
    // No difference to describe means no write: the stored state goes back as the answer, and
    // nothing is logged, recorded or announced.
    if (sentences.empty()) return stored;
    auto written = store::store_set_dns(locked, caller->network, next);
    if (!written) return server::refuse(server::answer_from_store_error(written.error()));
  }
  log().info("DNS settings changed by={} changes={}", caller->device.name, sentences.size());
  // Comes after the write, so a refused Set leaves no audit entry and announces nothing. Each
  // sentence becomes an entry of its own.
  for (const auto& sentence : sentences) server::record_audit(server, caller->network, caller_id, sentence);
  server::announce_change(server, caller->network);
  // Read again because the copy in stored predates the write. The lock was released in between, so
  // the answer may already show a later Set.
  return read_state(server, caller->network);
}

}  // namespace

Task<void> DnsServer::accept(std::shared_ptr<p2p::Connection> conn) {
  co_await serve_topic_connection(server_, std::move(conn), dns_service());
}

// A Set meets its admin check in set_dns(); what remains is a Get, which only client devices may
// ask. A watch needs a stream and not one returned state, so serve_dns_request() takes it out
// before calling this.
Refusable<dns::DnsState> handle_dns_request(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                            const dns::DnsRequest& request) {
  if (std::holds_alternative<dns::dns_request::Watch>(request))
    return server::refuse(ControlErrorCode::Invalid, "a watch is not a question");
  if (const auto* set = std::get_if<dns::dns_request::Set>(&request)) return set_dns(server, caller_id, *set);
  auto caller = server::check_device_access(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  if (caller->device.kind != proto::DeviceKind::Client)
    return server::refuse(ControlErrorCode::Forbidden, "machines cannot read the DNS settings");
  return read_state(server, caller->network);
}

// A refused caller gets an Error, but a machine or a client that is not active gets a default
// DnsState, so the watch has something to send without showing the network's settings.
// handle_dns_request() answers a machine with Forbidden instead.
dns::DnsAnswer dns_watch_state(const server::ControlServer& server, const Refusable<server::Caller>& caller) {
  if (!caller) return dns::dns_answer::Error{caller.error()};
  if (caller->device.kind != proto::DeviceKind::Client || !device_is_active(caller->device, server.now_ms()))
    return dns::dns_answer::State{dns::DnsState{}};
  auto state = read_state(server, caller->network);
  if (!state) return dns::dns_answer::Error{state.error()};
  return dns::dns_answer::State{std::move(*state)};
}

}  // namespace quorvel::services
