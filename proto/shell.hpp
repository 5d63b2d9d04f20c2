#pragma once
// Shell stream messages. After the agent answered ShellStarted or
// ShellAttached (proto/agent.hpp), the same packed agent stream carries one
// message a frame in each direction until the session ends:
//
//   client -> agent   ShellInput    0 Data(bytes) | 1 Resize(cols u16, rows u16) | 2 Close
//   agent  -> client  ShellOutput   0 Data(bytes) | 1 Exit(optional u32 status)
//
// Close is the last message the client sends; Exit ends the session on the
// client. Resize carries columns before rows, the order of the Shell request.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

namespace shell_input {
struct Data {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Data, bytes)
};
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  QV_TUPLE(Resize, cols, rows)
};
struct Close {
  QV_RECORD(Close)
};
}  // namespace shell_input

using ShellInput = std::variant<shell_input::Data, shell_input::Resize, shell_input::Close>;

namespace shell_output {
struct Data {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Data, bytes)
};
struct Exit {
  std::optional<std::uint32_t> status;  // absent when the agent has none
  QV_TUPLE(Exit, status)
};
}  // namespace shell_output

using ShellOutput = std::variant<shell_output::Data, shell_output::Exit>;

}  // namespace quorvel::proto
