#pragma once
// A machine of the test world served by a real `quorveld run` process: the
// machine joins in the test's process with its key written to device.key,
// its in-process endpoint goes away, and the program serves with the
// machine's state folder. Peers are endpoints of the world with keys of
// their own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "base/timeout.hpp"
#include "control/server/control_server.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/state_files.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/access.hpp"
#include "proto/agent.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon::testing {

using quorvel::testing::World;
using quorvel::testing::WorldDevice;
using p2p::testing::sleep_ms;

// Only a guard against a hung test.
inline constexpr auto test_guard = std::chrono::seconds(60);

// Until `pred` holds, checked every 20 ms; false after `limit`.
Task<bool> eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = test_guard);

// What starts the build's `program` with `args`: the program itself, or
// `launcher` (a program and its arguments) in its place when one is given.
// The name to start and its arguments.
inline std::pair<std::string, std::vector<std::string>> launched(const std::string& program,
                                                                 std::vector<std::string> args,
                                                                 const std::vector<std::string>& launcher) {
  if (launcher.empty()) return {program, std::move(args)};
  args.insert(args.begin(), quorvel::testing::program_path(program).string());
  args.insert(args.begin(), launcher.begin() + 1, launcher.end());
  return {launcher.front(), std::move(args)};
}

struct ServedMachine {
  WorldDevice device;
  std::unique_ptr<quorvel::testing::Program> program;

  proto::EndpointId id() const { return device.id(); }
  std::filesystem::path audit_log() const { return device.state / "audit.log"; }
  std::string err() const { return program->err(); }
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(audit_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether a record of the log holds both texts.
  bool has_record(const std::string& event, const std::string& with = "") const {
    for (const auto& line : audit_lines())
      if (line.find(event) != std::string::npos && line.find(with) != std::string::npos) return true;
    return false;
  }

  // What became of the program, for the message of a failed wait on it.
  std::string fate() const {
    if (program->running()) return "quorveld still runs";
    return "quorveld has ended with status " + std::to_string(program->wait()) + "; its log:\n" + err();
  }

  // The signal and the wait for the end; the status, or -1 when it outlived `limit`.
  Task<int> stop(int signal = SIGTERM, std::chrono::milliseconds limit = test_guard);

  // Starts `quorveld run` again on the same state folder, as its service
  // unit does after it ended; a `launcher` (a program and its arguments)
  // starts it in its place.
  void start_again(std::vector<std::string> run_args = {}, std::vector<std::string> launcher = {}) {
    std::vector<std::string> args{"--state-dir", device.state.string(), "run"};
    args.insert(args.end(), run_args.begin(), run_args.end());
    auto [name, command] = launched("quorveld", std::move(args), launcher);
    std::map<std::string, std::string> env;
    env["SPDLOG_LEVEL"] = std::getenv("QV_DAEMON_LOG") ? std::getenv("QV_DAEMON_LOG") : "\x01unset";
    program = std::make_unique<quorvel::testing::Program>(device.state, std::move(command), std::move(env), name);
  }
};

// Serves `machine` (joined, with its state folder) with the build's
// `program` (quorveld, or quorveld-testing for the self-update tests);
// `prepare` may write files into the folder before the program starts.
// `run_args` follow "run" on the program's command line; a `launcher`
// (a program and its arguments) starts the program in its place; `env` is
// added to the program's environment (its SPDLOG_LEVEL, when it has one,
// filters the program's log).
Task<ServedMachine> serve_program(std::string program, World& world, WorldDevice machine,
                                  std::function<void(const std::filesystem::path&)> prepare,
                                  std::vector<std::string> run_args, std::vector<std::string> launcher,
                                  std::map<std::string, std::string> env);

// The same with quorveld.
Task<ServedMachine> serve_machine(World& world, WorldDevice machine,
                                  const std::function<void(const std::filesystem::path&)>& prepare = {},
                                  std::vector<std::string> run_args = {},
                                  std::vector<std::string> launcher = {},
                                  std::map<std::string, std::string> env = {});

// The machine's state folder as a copy of its disk (or VM image) holds it:
// files, folders and links with their modes, into the new folder `to`; the
// running program's sockets stay behind, and so does a file it renames
// away meanwhile.
void copy_state_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Until the control plane shows the machine online.
Task<bool> until_online(World& world, const ServedMachine& machine,
                        std::chrono::milliseconds limit = test_guard);

// The machine "nas" served with `peers` in its trusted_peers, once online.
Task<ServedMachine> serve_trusting(World& world, std::vector<proto::EndpointId> peers,
                                   std::vector<std::string> run_args = {}, std::map<std::string, std::string> env = {});
// The same with one peer.
Task<ServedMachine> serve_trusting(World& world, const WorldDevice& peer, std::vector<std::string> run_args = {},
                                   std::map<std::string, std::string> env = {});

// A request on a new stream of its own and the machine's first answer;
// `finish` ends the sending side after the request.
struct OpenedRequest {
  p2p::QuicBiStream stream;
  proto::AgentAnswer answer;
};
Task<Result<OpenedRequest>> request_on_new_stream(p2p::Connection& conn, proto::AgentRequest request,
                                                  bool finish,
                                                  std::uint16_t version = proto::agent_protocol_version);

// One request on its own stream of an agent connection, and its answer.
Task<Result<proto::AgentAnswer>> ask_agent(p2p::Connection& conn, proto::AgentRequest request,
                                           std::uint16_t version = proto::agent_protocol_version);

// A request whose stream stays open for what follows it (typing, output,
// events); a failure before the first answer ends the test.
Task<OpenedRequest> open_request(p2p::Connection& conn, proto::AgentRequest request);

// How a connection ended, within the guard.
Task<std::optional<p2p::CloseReason>> closed_within(p2p::Connection& conn,
                                                    std::chrono::milliseconds limit = test_guard);

// How the machine ended a new connection of `peer` on `protocol`: the text
// of its close reason ("closed by peer: unauthorized (code 403)"), whether
// the close came before or after the handshake was through.
Task<std::string> refusal_of(p2p::Endpoint& peer, const proto::EndpointId& machine, std::string protocol,
                             std::chrono::milliseconds limit = test_guard);

// A connection of `peer` on which the machine answered a question: tried
// again while the machine does not let the peer in yet (the access list is
// on its way); null when it never does, within `tries` and `limit` (a
// machine that is gone fails each try only after the handshake's time).
Task<std::shared_ptr<p2p::Connection>> admitted_connection(p2p::Endpoint& peer, const proto::EndpointId& machine,
                                                           int tries = 400,
                                                           std::chrono::milliseconds limit = test_guard);

// A peer of the world, the machine "nas" served trusting it, and a
// connection of the peer's that the machine let in (null when it never did).
struct TrustedMachine {
  WorldDevice peer;
  ServedMachine machine;
  std::shared_ptr<p2p::Connection> conn;
};
Task<TrustedMachine> serve_and_connect(World& world, std::vector<std::string> run_args = {},
                                       std::map<std::string, std::string> env = {});

// The office's machine, serving under the network's first signed rules
// (Alice's); none when it does not apply them in time.
Task<std::optional<ServedMachine>> serve_signed_machine(World& world, quorvel::testing::Office& o,
                                                        std::map<std::string, std::string> env,
                                                        std::string program);

// The network's only rule from now on: `from` has `bits` on `to`; the
// change is announced.
void allow_only(World& world, const WorldDevice& from, const WorldDevice& to, std::uint8_t bits);

inline std::string hex(const proto::EndpointId& id) { return crypto::format_endpoint_id(id); }

// A rule that lets one device read files and open shells on another.
inline proto::RuleSpec shell_and_read(const std::string& from, const std::string& to) {
  return proto::RuleSpec{proto::selector::Device{from}, proto::selector::Device{to},
                         proto::Permissions{proto::Permissions::read | proto::Permissions::shell}};
}

}  // namespace quorvel::daemon::testing
