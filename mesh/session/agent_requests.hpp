#pragma once
// The requests of the agent protocol as clients make them, one stream each
// (mesh/session/agent_connection.hpp):
//
//   ask_agent       one request, one answer (info, exec, keep awake, logs)
//   ShellClient     Shell or ShellResume, then ShellInput out and ShellOutput in
//   RunClient       Run, then the command's input out and RunEvent frames in
//
// An agent's `Error` answer becomes an error whose text is its message.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "proto/agent.hpp"
#include "proto/run_event.hpp"
#include "proto/shell.hpp"

namespace quorvel::mesh::session {

// The agent's refusal as an error: its message, with the ErrorBody as detail.
Error agent_refusal(const proto::ErrorBody& body);
// The refusal of an error made by agent_refusal, if it is one.
const proto::ErrorBody* refusal_of(const Error& error);

// The answer; an `Error` answer is a failure.
Task<Result<proto::AgentAnswer>> ask_agent(p2p::Connection& connection, proto::AgentRequest request);

Task<Result<proto::ExecResult>> exec_command(p2p::Connection& connection, std::vector<std::string> argv,
                                             std::optional<std::string> cwd = std::nullopt,
                                             std::uint64_t timeout_ms = 0, std::uint64_t limit = 0);
// Without `on` only the state.
Task<Result<proto::AwakeState>> keep_awake(p2p::Connection& connection, std::optional<bool> on);
Task<Result<std::vector<proto::LogFile>>> read_logs(p2p::Connection& connection);
Task<Result<proto::agent_answer::LogsCleared>> clear_logs(p2p::Connection& connection);

// A terminal's typing and reading of one shell run best as one task on the
// connection's strand (p2p::on_connection_strand): a read that waits for
// output then waits there in place, where from any other executor each such
// read goes over to the strand and back. That task must not block.
class ShellClient {
 public:
  // A new shell; `started` holds its session id and the grace. With an
  // `account` the request asks the agent to run the shell as that account
  // of the network, which the agent may refuse.
  static Task<Result<ShellClient>> open(p2p::Connection& connection, std::uint16_t cols, std::uint16_t rows,
                                        std::optional<std::vector<std::string>> command = std::nullopt,
                                        std::optional<std::string> term = std::nullopt,
                                        std::optional<std::string> account = std::nullopt);
  // The same shell again, from `offset` in its output.
  static Task<Result<ShellClient>> resume(p2p::Connection& connection, const proto::SessionId& id,
                                          std::uint64_t offset, std::uint16_t cols, std::uint16_t rows);

  Task<Result<void>> type(std::span<const std::uint8_t> bytes);
  // What type() was given that the machine's side has not acknowledged,
  // one item a call, in order, the one whose write failed or was given up
  // included: after a lost connection, what the shell never got (or, where
  // the acknowledgement alone was lost, may have got).
  std::vector<std::vector<std::uint8_t>> unacknowledged_input();
  Task<Result<void>> resize(std::uint16_t cols, std::uint16_t rows);
  // Ends the shell on the machine.
  Task<Result<void>> close();
  // The next output; none once the stream ended without an Exit.
  Task<Result<std::optional<proto::ShellOutput>>> next();

  std::string program;
  std::optional<proto::SessionId> session_id;
  std::uint64_t detach_grace_secs = 0;
  std::uint64_t resumed_from = 0;
  std::uint64_t lost_bytes = 0;
  // Where the output this client received ends: the offset to resume from.
  std::uint64_t position = 0;

 private:
  void forget_acknowledged();

  BiStream stream_;
  std::shared_ptr<p2p::Connection> connection_;
  // Beneath stream_.send; its offsets tell what reached the machine.
  p2p::QuicSendStream* quic_ = nullptr;
  // The end of a frame still being written.
  static constexpr std::uint64_t unwritten = UINT64_MAX;
  struct Typed {
    std::uint64_t end = 0;  // the stream's offset after the frame
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Typed> typed_;
};

class RunClient {
 public:
  static Task<Result<RunClient>> start(p2p::Connection& connection, std::string command,
                                       std::optional<std::string> cwd = std::nullopt);
  Task<Result<void>> write(std::span<const std::uint8_t> bytes);
  // The command reads the end of its input.
  Task<Result<void>> finish_input();
  // The next event; none once the stream ended.
  Task<Result<std::optional<proto::RunEvent>>> next();

 private:
  BiStream stream_;
};

}  // namespace quorvel::mesh::session
