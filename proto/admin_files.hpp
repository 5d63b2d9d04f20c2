#pragma once
// The conversation between the daemon and its administrator-files helper
// over the helper's standard input and output, after the banner line
// "quorvel-admin-files-1\n" that the helper writes first. Every message is
// one stream frame.
//
//   daemon -> helper   FileRequest (the request), then HelperInput frames
//   helper -> daemon   HelperOutput frames, the last one Finished or Aborted

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "proto/agent.hpp"
#include "proto/audit.hpp"
#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

namespace helper_input {
// Bytes the peer sent on the request stream.
struct Chunk {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Chunk, bytes)
};
// The peer finished its sending side.
struct End {
  QV_RECORD(End)
};
}  // namespace helper_input
using HelperInput = std::variant<helper_input::Chunk, helper_input::End>;

namespace helper_output {
// Bytes the file service wrote for the peer.
struct Chunk {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Chunk, bytes)
};
struct Finished {
  Outcome outcome;
  QV_TUPLE(Finished, outcome)
};
// The error that stopped the helper, its causes joined by ": ".
struct Aborted {
  std::string error;
  QV_TUPLE(Aborted, error)
};
}  // namespace helper_output
using HelperOutput = std::variant<helper_output::Chunk, helper_output::Finished, helper_output::Aborted>;

}  // namespace quorvel::proto
