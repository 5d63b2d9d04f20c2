#include "daemon/run/request_services.hpp"

#include <fmt/format.h>

#include <array>

#include "daemon/run/file_requests.hpp"
#include "daemon/run/request_kinds.hpp"
#include "daemon/service_records.hpp"
#include "daemon/shells/command_service.hpp"
#include "daemon/shells/shell_service.hpp"

namespace quorvel::daemon {
namespace {

constexpr std::size_t kind_count = std::variant_size_v<proto::AgentRequestKind>;

Task<proto::AgentAnswer> answer_info(ServedRequest& served, const proto::AgentRequest&) {
  co_return info_answer(served.agent);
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
  const StreamService own_not_yet = stream_not_yet;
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
      single_not_yet,                    // keep awake
      StreamService(serve_run),          // run
      own_not_yet,                       // screen
      SingleAnswerService(answer_change),  // change
      single_not_yet,                    // logs
      single_not_yet,                    // clear logs
      single_not_yet,                    // as an account: unwrapped before it gets here
  };
}

}  // namespace

const RequestService& request_service(const proto::AgentRequest& request) {
  static const std::array<RequestService, kind_count> services = make_services();
  return services[request.kind().index()];
}

proto::AgentAnswer not_served_yet(const proto::AgentRequest& request) {
  return proto::agent_answer::Error{proto::ErrorBody{
      proto::ErrorCode::Unavailable, fmt::format("this agent does not serve {} requests yet", request_kind_name(request))}};
}

proto::AgentAnswer info_answer(const Agent& agent) {
  proto::AgentInfo info = daemon::agent_info();
  info.run_as = agent.trust->run_as().report().get();
  return proto::agent_answer::Info{std::move(info)};
}

}  // namespace quorvel::daemon
