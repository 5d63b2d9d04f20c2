#include "daemon/run/request_services.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

#include <array>

#include "daemon/run/file_requests.hpp"
#include "base/runtime.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/log_requests.hpp"
#include "daemon/run/request_kinds.hpp"
#include "daemon/run/screen_sessions.hpp"
#include "daemon/service_records.hpp"
#include "daemon/shells/command_service.hpp"
#include "daemon/shells/shell_service.hpp"
#include "mesh/halves.hpp"

namespace quorvel::daemon {
namespace {

constexpr std::size_t kind_count = std::variant_size_v<proto::AgentRequestKind>;

Task<proto::AgentAnswer> answer_info(ServedRequest& served, const proto::AgentRequest&) {
  proto::AgentAnswer answer = info_answer(served.agent);
  // The way to the internet asks the system for routes; a probe that fails
  // leaves it out of an answer that still goes.
  try {
    auto internet = co_await run_blocking([] { return mesh::internet_adapter(); });
    std::get<proto::agent_answer::Info>(answer).info.internet = std::move(internet);
  } catch (const std::exception&) {
  }
  co_return answer;
}

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

proto::AgentAnswer error_answer(proto::ErrorCode code, std::string message) {
  return proto::agent_answer::Error{proto::ErrorBody{code, std::move(message)}};
}

Task<proto::AgentAnswer> answer_keep_awake(ServedRequest& served, const proto::AgentRequest& request) {
  const auto on = std::get<proto::agent_request::KeepAwake>(request.kind()).on;
  std::shared_ptr<Awake> awake = served.agent.awake;
  if (on) {
    auto set = co_await run_blocking([&] { return awake->set(*on); });
    if (!set) co_return error_answer(proto::ErrorCode::Io, set.error().text());
  }
  co_return proto::agent_answer::KeepAwake{awake->status()};
}

Task<proto::AgentAnswer> answer_logs(ServedRequest& served, const proto::AgentRequest& request) {
  const std::size_t lines = std::get<proto::agent_request::Logs>(request.kind()).tail;
  const auto places = agent_log_files(served.agent.state_dir, served.agent.other_logs);
  auto files = co_await blocking_task([&] { return read_agent_logs(places, lines); }, served.doing);
  if (!files) co_return internal_answer("reading the logs", files.error());
  co_return proto::agent_answer::Logs{std::move(*files)};
}

Task<proto::AgentAnswer> answer_clear_logs(ServedRequest& served, const proto::AgentRequest&) {
  const auto places = agent_log_files(served.agent.state_dir, served.agent.other_logs);
  auto cleared = co_await blocking_task([&] { return empty_agent_logs(places); }, served.doing);
  if (!cleared) co_return internal_answer("emptying the logs", cleared.error());
  log().info("logs cleared: {} peer={}", join_texts(cleared->cleared), crypto::format_endpoint_id(served.peer));
  co_return std::move(*cleared);
}

Task<proto::AgentAnswer> answer_not_yet(ServedRequest&, const proto::AgentRequest& request) {
  co_return not_served_yet(request);
}

Task<Result<void>> stream_not_yet(ServedRequest& served, proto::AgentRequest request) {
  auto answer = not_served_yet(request);
  if (auto event = request_audit_event(request, outcome_of_answer(answer)))
    append_audit_record(*served.agent.audit, served.peer, std::move(*event));
  co_return co_await reply_and_finish(served.stream, answer);
}

std::array<RequestService, kind_count> make_services() {
  const SingleAnswerService single_not_yet = answer_not_yet;
  [[maybe_unused]] const StreamService own_not_yet = stream_not_yet;
  return {
      SingleAnswerService(answer_info),  // info
      SingleAnswerService(serve_exec),   // exec
      StreamService(serve_shell),        // shell
      StreamService(serve_shell_resume), // shell resume
      SingleAnswerService(answer_stat),  // stat
      SingleAnswerService(answer_list),  // list
      StreamService(serve_download),     // download
      StreamService(serve_upload),       // upload
      StreamService(serve_administrator),  // administrator
      SingleAnswerService(answer_keep_awake),  // keep awake
      StreamService(serve_run),          // run
      StreamService(serve_screen),       // screen
      SingleAnswerService(answer_change),  // change
      SingleAnswerService(answer_logs),        // logs
      SingleAnswerService(answer_clear_logs),  // clear logs
      single_not_yet,                    // as an account: unwrapped before it gets here
  };
}

}  // namespace

const RequestService& request_service(const proto::AgentRequest& request) {
  static const std::array<RequestService, kind_count> services = make_services();
  return services[request.kind().index()];
}

proto::AgentAnswer internal_answer(std::string_view context, const Error& failure) {
  return error_answer(proto::ErrorCode::Internal, fmt::format("{}: {}", context, failure.text()));
}

proto::AgentAnswer not_served_yet(const proto::AgentRequest& request) {
  return proto::agent_answer::Error{
      proto::ErrorBody{proto::ErrorCode::Unavailable,
                       fmt::format("this agent does not serve {} requests yet", request_kind_name(request))}};
}

proto::AgentAnswer info_answer(const Agent& agent) {
  proto::AgentInfo info = daemon::agent_info();
  info.run_as = agent.trust->run_as().report().get();
  return proto::agent_answer::Info{std::move(info)};
}

}  // namespace quorvel::daemon
