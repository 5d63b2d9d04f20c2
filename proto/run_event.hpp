#pragma once
// Run stream messages. After the agent answered RunStarted (proto/agent.hpp),
// the stream carries what the client sends as the command's standard input
// (raw bytes, its end the command's end of input) and, from the agent, one
// RunEvent a frame:
//
//   agent -> client   RunEvent   0 Stdout(bytes) | 1 Stderr(bytes)
//                                | 2 Exit(optional i32 code) | 3 Failed(text)
//
// Exit or Failed is the last frame; Exit has no code when a signal ended the
// command.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

namespace run_event {
struct Stdout {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Stdout, bytes)
};
struct Stderr {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Stderr, bytes)
};
struct Exit {
  std::optional<std::int32_t> code;
  QV_TUPLE(Exit, code)
};
struct Failed {
  std::string reason;
  QV_TUPLE(Failed, reason)
};
}  // namespace run_event

using RunEvent = std::variant<run_event::Stdout, run_event::Stderr, run_event::Exit, run_event::Failed>;

}  // namespace quorvel::proto
