#include "daemon/run/screen_sessions.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <vector>

#include "base/file_snapshot.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "crypto/random.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/files/pipe_stream.hpp"
#include "daemon/shells/child_process.hpp"
#include "proto/frame.hpp"
#include "proto/screen_msg.hpp"
#include "screen/launch.hpp"

namespace quorvel::daemon {
namespace {

namespace rq = proto::agent_request;
namespace ev = proto::audit_event;

// A viewer's frame: input only, never a picture.
constexpr std::size_t viewer_frame_limit = 1024 * 1024 + 64;
constexpr auto first_message_limit = std::chrono::seconds(20);
constexpr auto stop_limit = std::chrono::seconds(2);

const Logger& log() {
  static const Logger l = log_for("quorveld::screen");
  return l;
}

proto::AgentAnswer unavailable(std::string text) {
  return proto::agent_answer::Error{proto::ErrorBody{proto::ErrorCode::Unavailable, std::move(text)}};
}

struct Helper {
  std::unique_ptr<ChildProcess> child;  // killed when dropped
  std::unique_ptr<files::PipeStream> in;
  std::unique_ptr<files::PipeStream> out;
};

Task<void> stop_helper(Helper& helper) {
  helper.in.reset();  // its input ends: it stops
  if (helper.child) {
    auto ended = co_await with_timeout(stop_limit, helper.child->wait());
    if (!ended) co_await helper.child->stop();
  }
  helper.out.reset();
  helper.child.reset();
}

Result<std::filesystem::path> helper_program(const Screens& screens) {
  if (screens.program) return *screens.program;
  return with_context(this_program_path(), "locating quorveld");
}

// The viewer's input to the helper; the end reason.
Task<std::string> viewer_to_helper(RecvStream& viewer, files::PipeStream& helper, bool view_only) {
  bool helper_open = true;
  for (;;) {
    auto body = co_await proto::read_frame_or_end(viewer, viewer_frame_limit);
    if (!body) {
      const auto& e = body.error();
      if (const auto* io = e.io()) {
        if (io->error.kind() == ErrorKind::unexpected_eof) co_return "closed";
        co_return "the connection was lost";
      }
      co_return "the client sent nonsense: " + e.text();
    }
    if (!*body) co_return "closed";
    auto message = proto::decode_body<proto::ScreenInput>(**body);
    if (!message)
      co_return "the client sent nonsense: " + proto::FrameError(proto::FrameError::Codec{message.error()}).text();
    const bool steering = message->index() > 1;  // not Ack, not ChooseMonitor
    if (view_only && steering) continue;
    if (!helper_open) continue;
    if (auto sent = co_await proto::send_frame(helper, *message); !sent) helper_open = false;
  }
}

// The helper's output to the viewer, after ScreenStarted and the first
// message again; the end reason.
Task<std::string> helper_to_viewer(AgentStream& viewer, files::PipeStream& helper, const proto::ScreenUpdate& first) {
  const proto::AgentAnswer started = proto::agent_answer::ScreenStarted{};
  if (auto sent = co_await proto::send_frame(*viewer.send, started); !sent) co_return "the connection was lost";
  if (auto sent = co_await proto::send_frame(*viewer.send, first); !sent) co_return "the connection was lost";
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    auto n = co_await helper.read_some(buffer);
    if (!n) co_return "the connection was lost";
    if (*n == 0) break;
    std::span<const std::uint8_t> left(buffer.data(), *n);
    while (!left.empty()) {
      auto w = co_await viewer.send->write_some(left);
      if (!w || *w == 0) co_return "the connection was lost";
      left = left.subspan(*w);
    }
    if (auto f = co_await viewer.send->flush(); !f) co_return "the connection was lost";
  }
  if (auto done = co_await finish_agent_stream(viewer); !done) co_return "the connection was lost";
  co_return "the screen helper stopped";
}

}  // namespace

Task<Result<void>> serve_screen(ServedRequest& served, proto::AgentRequest request) {
  const auto options = std::get<rq::Screen>(request.kind());
  const Agent& agent = served.agent;
  const std::shared_ptr<Screens> screens = agent.screens;
  auto permit = screens->free->try_acquire();
  if (!permit)
    co_return co_await reply_and_finish(served.stream, unavailable("too many people are looking at this screen"));

  std::array<std::uint8_t, 16> id_bytes{};
  if (auto r = crypto::random_bytes(id_bytes); !r) co_return fail(std::move(r).error());
  const std::string session = crypto::to_hex(id_bytes);
  const std::string peer = crypto::format_endpoint_id(served.peer);

  // Start the helper and read its first message; any failure is the text
  // that the viewer gets.
  Helper helper;
  std::optional<proto::ScreenUpdate> first;
  std::string failure;
  auto program = helper_program(*screens);
  if (!program) {
    failure = program.error().text();
  } else if (auto started = screen::start_screen_helper(*program, options.view_only, options.monitor); !started) {
    failure = started.error().context("starting the screen helper").text();
  } else {
    helper.child = std::make_unique<ChildProcess>(started->pid, false);
    helper.in = co_await files::PipeStream::open(started->stdin_fd);
    helper.out = co_await files::PipeStream::open(started->stdout_fd);
    auto read = co_await with_timeout(first_message_limit, proto::recv_frame<proto::ScreenUpdate>(*helper.out));
    if (!read) {
      failure = "the desktop does not answer";
    } else if (!*read) {
      failure = "the screen helper stopped: " + read->error().text();
    } else if (const auto* problem = std::get_if<proto::screen_update::Problem>(&**read)) {
      failure = problem->text;
    } else {
      first = std::move(**read);
    }
  }
  if (!first) {
    append_audit_record(*agent.audit, served.peer,
                        ev::ScreenStart{session, options.view_only, proto::outcome::Failed{failure}});
    helper.in.reset();
    helper.out.reset();
    helper.child.reset();
    co_return co_await reply_and_finish(served.stream, unavailable(failure));
  }

  log().info("screen shown peer={} view_only={}", peer, options.view_only);
  append_audit_record(*agent.audit, served.peer, ev::ScreenStart{session, options.view_only, proto::outcome::Ok{""}});

  std::string reason;
  bool revoked = false;
  auto relay = [&]() -> Task<void> {
    std::string to_helper, to_viewer;
    auto up = [&]() -> Task<void> {
      to_helper = co_await viewer_to_helper(*served.stream.recv, *helper.in, options.view_only);
    };
    auto down = [&]() -> Task<void> { to_viewer = co_await helper_to_viewer(served.stream, *helper.out, *first); };
    const bool up_first = co_await detail::race_first(up(), down());
    reason = up_first ? to_helper : to_viewer;
  };
  const PermissionCheck check{agent.trust, served.peer, proto::Permission::Screen};
  const bool relay_first = co_await detail::race_first(relay(), wait_permission_lost(check));
  if (!relay_first) {
    revoked = true;
    reason = "revoked";
    if (served.stream.quic) (void)served.stream.quic->reset(403);
  }
  co_await stop_helper(helper);
  log().info("screen ended peer={} reason={}", peer, reason);
  append_audit_record(*agent.audit, served.peer, ev::ScreenEnd{session, reason});
  (void)revoked;
  co_return Result<void>{};
}

}  // namespace quorvel::daemon
