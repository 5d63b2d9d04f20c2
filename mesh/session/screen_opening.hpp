#pragma once
// Opening a machine's screen for the viewer, on a packed agent connection:
//
//   viewer -> agent   AgentRequestFrame   version 4, Screen(view_only, monitor)
//   agent  -> viewer  AgentAnswer         ScreenStarted | Error(code, message)
//   then the screen stream on the same stream (screen/viewer.hpp).
//
// The answer comes once the machine's screen helper runs in the user's
// session, so it has 30 seconds of its own after the request went out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh::session {

inline constexpr auto screen_answer_limit = std::chrono::seconds(30);

struct OpenScreen {
  std::shared_ptr<p2p::Connection> connection;
  BiStream stream;
};

// How an opening failed: a text to show as it is (a refusal, an old agent,
// an unexpected answer), the agent's "not yet" (an Unavailable error: no
// desktop session yet), or an error with its causes (time limits, transport).
struct ScreenRefused {
  std::string text;
};
struct ScreenUnavailable {
  std::string text;
};
using ScreenOpenFailure = std::variant<ScreenRefused, ScreenUnavailable, Error>;

std::string failure_text(const ScreenOpenFailure& failure);

Task<expected<OpenScreen, ScreenOpenFailure>> open_screen_session(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                  p2p::EndpointId machine,
                                                                  std::chrono::nanoseconds connect_limit,
                                                                  bool view_only, std::optional<std::uint32_t> monitor);

}  // namespace quorvel::mesh::session
