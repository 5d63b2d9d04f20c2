#include "daemon/run/request_dispatcher.hpp"

#include <fmt/format.h>

#include <array>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/run/request_kinds.hpp"
#include "daemon/run/request_services.hpp"
#include "mesh/report.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {
namespace {

namespace rq = proto::agent_request;

constexpr std::size_t denied_request_bytes = 512;

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

proto::AgentAnswer error_answer(proto::ErrorCode code, std::string message) {
  return proto::agent_answer::Error{proto::ErrorBody{code, std::move(message)}};
}

// The body of a frame whose length was read, in chunks of at most 64 KiB,
// so that an announced length costs memory only as its bytes come.
Task<Result<std::vector<std::uint8_t>>> read_body(RecvStream& recv, std::size_t length) {
  std::vector<std::uint8_t> body;
  body.reserve(std::min(length, proto::first_reserve_bytes));
  while (body.size() < length) {
    const std::size_t at = body.size();
    body.resize(std::min(length, at + proto::first_reserve_bytes));
    auto r = co_await read_exact(recv, std::span(body).subspan(at));
    if (!r) co_return fail(std::move(r).error().context("stream i/o"));
  }
  co_return body;
}

bool may_run_as_account(const proto::AgentRequest& request) {
  return std::holds_alternative<rq::Exec>(request.kind()) || std::holds_alternative<rq::Shell>(request.kind()) ||
         std::holds_alternative<rq::Run>(request.kind());
}

}  // namespace

Error request_too_large(std::uint64_t length) {
  return Error(fmt::format("request of {} bytes exceeds the {}-byte limit", length, max_request_bytes));
}

Task<Result<std::pair<std::uint16_t, proto::AgentRequest>>> read_request(const Agent& agent, RecvStream& recv) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await read_exact(recv, prefix); !r) co_return fail(std::move(r).error().context("stream i/o"));
  const std::uint32_t length = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                               (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
  if (length > max_request_bytes) co_return fail(request_too_large(length));
  Semaphore::Permit permit;
  if (length > large_request_bytes) {
    auto taken = co_await agent.large_requests->acquire();
    if (!taken) co_return fail(std::move(taken).error());
    permit = std::move(*taken);
  }
  auto body = co_await read_body(recv, length);
  if (!body) co_return fail(std::move(body).error());
  auto frame = [&] {
    const mesh::report::ThreadDoing doing("reading a request");
    return proto::decode_body<proto::AgentRequestFrame>(*body);
  }();
  permit.release();
  if (!frame) co_return fail(proto::to_error(frame.error()));
  co_return std::pair<std::uint16_t, proto::AgentRequest>{frame->version, std::move(frame->request)};
}

std::optional<proto::Permission> first_missing_permission(const Agent& agent, const proto::EndpointId& peer,
                                                          const proto::AgentRequest& request) {
  const auto [first, second] = needed_permissions(request);
  const auto held = agent.trust->peer_permissions(peer);
  for (const auto& slot : {first, second}) {
    if (slot && !held.has(permission_bit(*slot))) return slot;
  }
  return std::nullopt;
}

Task<Result<void>> serve_request(Agent agent, proto::EndpointId peer, AgentStream stream) {
  auto reading = read_request(agent, *stream.recv);
  auto read = co_await with_timeout(agent.trust->clock(), request_read_limit, std::move(reading));
  if (!read) {
    if (read.error().kind() == ErrorKind::timed_out) co_return fail("timed out waiting for request");
    co_return fail(std::move(read).error());
  }
  auto [version, request] = std::move(*read);
  if (version != proto::agent_protocol_version) {
    co_return co_await reply_and_finish(
        stream, error_answer(proto::ErrorCode::UnsupportedVersion,
                             fmt::format("agent speaks protocol {}, got {}", proto::agent_protocol_version, version)));
  }

  std::optional<std::string> account;
  if (auto* wrapped = std::get_if<rq::AsAccount>(&request.kind())) {
    if (!wrapped->request || !may_run_as_account(*wrapped->request)) {
      co_return co_await reply_and_finish(
          stream, error_answer(proto::ErrorCode::InvalidRequest,
                               "only commands and shells run as an account of the network"));
    }
    account = std::move(wrapped->account);
    proto::AgentRequest inner = std::move(*wrapped->request);
    request = std::move(inner);
  }

  if (auto missing = first_missing_permission(agent, peer, request)) {
    const std::string described = cut_audit_text(describe_request(request), denied_request_bytes);
    log().info("request denied by the access rules peer={} request={} needed={}", crypto::format_endpoint_id(peer),
               described, permission_word(*missing));
    append_audit_record(*agent.audit, peer, proto::audit_event::Denied{*missing, described});
    co_return co_await reply_and_finish(
        stream, error_answer(proto::ErrorCode::Forbidden,
                             fmt::format("the network's access rules do not give this device the {} permission on "
                                         "this machine",
                                         permission_word(*missing))));
  }

  ServedRequest served{agent, peer, std::move(account), stream, request_kind_name(request)};
  const RequestService& service = request_service(request);
  if (const auto* own = std::get_if<StreamService>(&service)) co_return co_await (*own)(served, std::move(request));

  auto answer = co_await std::get<SingleAnswerService>(service)(served, request);
  // The record is written before the answer goes: a peer that vanishes
  // mid-answer still leaves it.
  if (auto event = request_audit_event(request, outcome_of_answer(answer)))
    append_audit_record(*agent.audit, peer, std::move(*event));
  co_return co_await reply_and_finish(stream, answer);
}

}  // namespace quorvel::daemon
