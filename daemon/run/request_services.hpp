#pragma once
// The services behind the agent request kinds, in one table: the request
// dispatcher has read, checked and unwrapped a request and hands it to the
// service of its kind. Two shapes:
//
//   single answer   info, exec, stat, list, keep awake, change, logs,
//                   clear logs: the service gives the answer; the dispatcher
//                   audits it (before it is sent) and sends it
//   own traffic     shell, shell resume, download, upload, administrator,
//                   run, screen: the service answers on the stream, carries
//                   its traffic and writes its own audit records; an error it
//                   returns means the stream itself broke
//
// A kind whose service this agent does not have yet answers an `Error`
// naming the kind ("this agent does not serve shell requests yet"); putting
// a real service in its slot of request_services() is all a new kind needs.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/runtime.hpp"
#include "daemon/run/agent.hpp"
#include "daemon/run/agent_stream.hpp"
#include "mesh/report.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon {

struct ServedRequest {
  Agent agent;
  proto::EndpointId peer{};
  // The run-as account an "as an account" request asked for.
  std::optional<std::string> account;
  AgentStream& stream;
  // The request's kind in words, what a crash record says the work did.
  std::string_view doing;
};

using SingleAnswerService = std::function<Task<proto::AgentAnswer>(ServedRequest& served, const proto::AgentRequest&)>;
using StreamService = std::function<Task<Result<void>>(ServedRequest& served, proto::AgentRequest)>;
using RequestService = std::variant<SingleAnswerService, StreamService>;

// The service of the request's kind.
const RequestService& request_service(const proto::AgentRequest& request);

// Runs `fn` on the blocking pool, the pool's thread doing `doing` meanwhile
// (for the crash record): its result, or, when the task broke off with an
// exception, what broke it. A service then answers with internal_answer
// rather than leave the peer without any answer.
template <class F>
Task<Result<std::invoke_result_t<F&>>> blocking_task(F fn, std::string_view doing = {}) {
  std::optional<std::string> broke;
  auto doing_fn = [&fn, doing]() -> std::invoke_result_t<F&> {
    const mesh::report::ThreadDoing scope(doing);
    return fn();
  };
  try {
    co_return Result<std::invoke_result_t<F&>>(std::in_place, co_await run_blocking(std::move(doing_fn)));
  } catch (const std::exception& e) {
    broke = e.what();
  } catch (...) {
    broke = "an unknown failure";
  }
  co_return fail(std::move(*broke));
}
// `Error` Internal "{context}: {the failure with its causes}".
proto::AgentAnswer internal_answer(std::string_view context, const Error& failure);

// The answer of a kind without a service yet.
proto::AgentAnswer not_served_yet(const proto::AgentRequest& request);

// The answer to "info": this machine, and its newest run-as report.
proto::AgentAnswer info_answer(const Agent& agent);

}  // namespace quorvel::daemon
