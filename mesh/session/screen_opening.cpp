/*
 * Asks a machine's agent for its screen and sorts the outcome into a running stream or one of
 * three kinds of failure. The steps depend on each other: reach the agent, open a stream, send the
 * request, then wait for one answer. On success the connection and stream pass to the caller
 * together, ready for the screen data that follows.
 */
#include "mesh/session/screen_opening.hpp"

#include "base/timeout.hpp"
#include "mesh/session/agent_connection.hpp"
#include "proto/agent.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::session {
namespace {

namespace an = proto::agent_answer;
using Failed = unexpected<ScreenOpenFailure>;

// Made outside the coroutine: g++ 12 mishandles braced temporaries inside one.
proto::AgentRequestFrame screen_request(bool view_only, std::optional<std::uint32_t> monitor) {
  return proto::AgentRequestFrame{proto::agent_protocol_version, proto::agent_request::Screen{view_only, monitor}};
}

Failed refused(std::string text) { return Failed(ScreenOpenFailure(ScreenRefused{std::move(text)})); }
Failed error(Error e) { return Failed(ScreenOpenFailure(std::move(e))); }

}  // namespace

std::string failure_text(const ScreenOpenFailure& failure) {
  if (const auto* r = std::get_if<ScreenRefused>(&failure)) return r->text;
  if (const auto* u = std::get_if<ScreenUnavailable>(&failure)) return u->text;
  // Error is the one alternative left here, so std::get finds it.
  return std::get<Error>(failure).text();
}

Task<expected<OpenScreen, ScreenOpenFailure>> open_screen_session(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                  p2p::EndpointId machine,
                                                                  std::chrono::nanoseconds connect_limit,
                                                                  bool view_only,
                                                                  std::optional<std::uint32_t> monitor) {
  auto reached = co_await reach_agent(endpoint, machine, connect_limit);
  if (!reached) co_return error(std::move(reached).error());
  std::shared_ptr<p2p::Connection> conn = std::move(*reached);
  auto stream = co_await open_agent_stream(*conn);
  if (!stream) co_return error(Error("opening a stream: " + stream.error().text()));
  // A named local lives in the coroutine frame, so the request outlasts the suspended send.
  const auto request = screen_request(view_only, monitor);
  auto sent = co_await proto::send_frame(*stream->send, request);
  if (!sent) co_return error(Error("asking: " + sent.error().text()));

  auto answered = co_await with_timeout(std::chrono::duration_cast<Duration>(screen_answer_limit),
                                        proto::recv_frame<proto::AgentAnswer>(*stream->recv));
  // There are two layers: an empty outer result means the time ran out, while the inner one tells
  // whether the frame could be read.
  if (!answered) co_return error(Error("timed out waiting for the desktop"));
  auto& answer = *answered;
  if (!answer) {
    // The close reason is looked at before the read error, which may be no more than its
    // consequence. With a reason other than "unauthorized" the end of file test is skipped too,
    // and the general error below is returned.
    if (auto reason = conn->close_reason()) {
      if (reason->text().find("unauthorized") != std::string::npos) {
        conn->close(0, "done");
        co_return refused("this device is not allowed to use that machine");
      }
    } else if (answer.error().io() && answer.error().to_error().kind() == ErrorKind::unexpected_eof) {
      conn->close(0, "done");
      co_return refused("Quorvel on that machine is too old to show its screen: update it there");
    }
    co_return error(Error("waiting for the desktop: " + answer.error().text()));
  }
  // The connection stays open on this path alone; every answer past this line closes it before the
  // failure is returned.
  if (std::holds_alternative<an::ScreenStarted>(*answer)) co_return OpenScreen{conn, std::move(*stream)};
  conn->close(0, "done");
  if (const auto* e = std::get_if<an::Error>(&*answer)) {
    // Kept apart from a refusal so that the caller can tell "not yet" from "no".
    if (e->body.code == proto::ErrorCode::Unavailable)
      co_return Failed(ScreenOpenFailure(ScreenUnavailable{e->body.message}));
    co_return refused(e->body.message);
  }
  co_return refused("unexpected answer: " + proto::diag_text(*answer));
}

}  // namespace quorvel::mesh::session
