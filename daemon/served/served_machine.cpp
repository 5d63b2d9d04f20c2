/*
 * Starts a daemon program as a device of a test World and gives tests the means to reach it.
 * Starting hands the device's key and state folder over to the new process, after an optional step
 * that prepares the folder; waiting is done by polling the world's server, the program's error
 * output or the process itself. The connection helpers then open streams, ask the agent and
 * observe how a connection ends. Setup steps mostly throw on failure, while the asking and waiting
 * helpers mostly return it.
 */
#include "daemon/run/tests/served_machine.hpp"

#include "control/store/rules.hpp"

namespace quorvel::daemon::testing {

// Tests the condition before the deadline, so it is tried at least once even with a limit of zero,
// and once more after the last sleep. The predicate is held by reference and must live until the
// task ends, which it does when the call is awaited in the same expression.
Task<bool> eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep_ms(20);
  }
}

// Returns -1 if the program is still running when the limit passes; it is not killed here. wait is
// called only once the program has ended, so it cannot hold the test up beyond the limit.
Task<int> ServedMachine::stop(int signal, std::chrono::milliseconds limit) {
  program->signal(signal);
  const bool ended = co_await eventually([&] { return !program->running(); }, limit);
  if (!ended) co_return -1;
  co_return program->wait();
}

Task<ServedMachine> serve_program(std::string program, World& world, WorldDevice machine,
                                  std::function<void(const std::filesystem::path&)> prepare,
                                  std::vector<std::string> run_args, std::vector<std::string> launcher,
                                  std::map<std::string, std::string> env) {
  // The seed is written into the state folder so that the program comes up with the same endpoint
  // id that the world already knows for this device.
  const auto seed = machine.endpoint->secret_key().seed();
  auto written = crypto::write_new_file(machine.state / crypto::device_key_file_name, seed);
  if (!written) throw std::runtime_error(written.error().text());
  // The program is this machine from now on.
  co_await machine.endpoint->close();
  // Runs after the key is in place and before the program starts, so the files it writes are there
  // for the program's first read.
  if (prepare) prepare(machine.state);
  // `machine` is moved from here on; the state folder is reached through served.device.
  ServedMachine served{std::move(machine), nullptr};
  std::vector<std::string> args{"--state-dir", served.device.state.string(), "run"};
  // Extra arguments follow `run`, so they belong to that subcommand, whereas --state-dir stands
  // before it.
  args.insert(args.end(), run_args.begin(), run_args.end());
  auto [name, command] = launched(program, std::move(args), launcher);
  // try_emplace keeps a level the caller has put in `env`; QV_DAEMON_LOG counts only when there is
  // none.
  env.try_emplace("SPDLOG_LEVEL", std::getenv("QV_DAEMON_LOG") ? std::getenv("QV_DAEMON_LOG") : "\x01unset");
  served.program =
      std::make_unique<quorvel::testing::Program>(served.device.state, std::move(command), std::move(env), name);
  co_return served;
}

// Not a coroutine itself: `prepare` is copied into the returned task, so the caller's function
// need not outlive this call, but `world` must outlive the task.
Task<ServedMachine> serve_machine(World& world, WorldDevice machine,
                                  const std::function<void(const std::filesystem::path&)>& prepare,
                                  std::vector<std::string> run_args, std::vector<std::string> launcher,
                                  std::map<std::string, std::string> env) {
  return serve_program("quorveld", world, std::move(machine), prepare, std::move(run_args), std::move(launcher),
                       std::move(env));
}

void copy_state_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  // Passing `from` as the second argument gives the new folder the attributes of the old one, such
  // as its permissions.
  fs::create_directory(to, from);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    std::error_code gone;
    // Tested first because is_directory and is_regular_file follow links: a link to a folder would
    // otherwise be copied as a full folder. Entries of other kinds, such as sockets, are left out.
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), target, gone);
    } else if (entry.is_directory()) {
      copy_state_folder(entry.path(), target);
    } else if (entry.is_regular_file()) {
      // The error is dropped so that a file which vanishes during the copy, as can happen beside a
      // running program, does not fail it.
      fs::copy_file(entry.path(), target, gone);
    }
  }
}

// Asks the world's server and not the program, so true means that the server lists the machine as
// present.
Task<bool> until_online(World& world, const ServedMachine& machine, std::chrono::milliseconds limit) {
  co_return co_await eventually([&] { return world.server().inner().presence.count(machine.id()) > 0; }, limit);
}

// The peers are written through the prepare step, before the program starts. Returns only once the
// server sees the machine, and otherwise throws with the program's error output.
Task<ServedMachine> serve_trusting(World& world, std::vector<proto::EndpointId> peers,
                                   std::vector<std::string> run_args, std::map<std::string, std::string> env) {
  // Named: g++ 12 destroys a temporary of a co_await's expression twice.
  const std::function<void(const std::filesystem::path&)> trust = [peers](const auto& state) {
    for (const auto& id : peers)
      if (!add_trusted_peer(state, id)) throw std::runtime_error("could not write trusted_peers");
  };
  WorldDevice joined = co_await world.join_machine("nas");
  auto machine = co_await serve_machine(world, std::move(joined), trust, std::move(run_args), {}, std::move(env));
  if (auto online = co_await until_online(world, machine); !online)
    throw std::runtime_error("quorveld did not come online: " + machine.err());
  co_return machine;
}

Task<ServedMachine> serve_trusting(World& world, const WorldDevice& peer, std::vector<std::string> run_args,
                                   std::map<std::string, std::string> env) {
  // The id is copied into the vector, so `peer` need not outlive the returned task.
  return serve_trusting(world, std::vector<proto::EndpointId>{peer.id()}, std::move(run_args), std::move(env));
}

// With `finish` false the sending side stays open, so the caller can send more after the first
// answer. The stream is handed back with the answer for that purpose.
Task<Result<OpenedRequest>> request_on_new_stream(p2p::Connection& conn, proto::AgentRequest request, bool finish,
                                                  std::uint16_t version) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  proto::AgentRequestFrame frame{version, std::move(request)};
  auto sent = co_await proto::send_frame(*stream->send, frame);
  if (!sent) co_return fail(sent.error().to_error());
  if (finish) (void)co_await stream->send->finish();
  auto answer = co_await proto::recv_frame<proto::AgentAnswer>(*stream->recv);
  if (!answer) co_return fail(answer.error().to_error());
  co_return OpenedRequest{std::move(*stream), std::move(*answer)};
}

// For requests with a single answer: the sending side is finished and the stream is dropped once
// the answer is read.
Task<Result<proto::AgentAnswer>> ask_agent(p2p::Connection& conn, proto::AgentRequest request, std::uint16_t version) {
  auto opened = co_await request_on_new_stream(conn, std::move(request), true, version);
  if (!opened) co_return fail(std::move(opened).error());
  co_return std::move(opened->answer);
}

Task<OpenedRequest> open_request(p2p::Connection& conn, proto::AgentRequest request) {
  auto opened = co_await request_on_new_stream(conn, std::move(request), false);
  if (!opened) throw std::runtime_error(opened.error().text());
  co_return std::move(*opened);
}

// An empty result means the connection was still open when the limit passed.
Task<std::optional<p2p::CloseReason>> closed_within(p2p::Connection& conn, std::chrono::milliseconds limit) {
  auto reason = co_await with_timeout(limit, conn.closed());
  if (!reason) co_return std::nullopt;
  co_return std::move(*reason);
}

// A refusal can show up as a failed connect or as a close soon after a successful one, so both
// texts are returned the same way.
Task<std::string> refusal_of(p2p::Endpoint& peer, const proto::EndpointId& machine, std::string protocol,
                             std::chrono::milliseconds limit) {
  auto conn = co_await peer.connect(machine, std::move(protocol));
  if (!conn) co_return conn.error().text();
  auto reason = co_await closed_within(**conn, limit);
  co_return reason ? reason->text() : std::string("still open");
}

Task<std::shared_ptr<p2p::Connection>> admitted_connection(p2p::Endpoint& peer, const proto::EndpointId& machine,
                                                           int tries, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < tries && std::chrono::steady_clock::now() < until; ++i) {
    auto conn = co_await peer.connect(machine, "quorvel/agent/4");
    if (conn) {
      // A successful connect does not prove admission, since the machine can still close the
      // connection afterwards. Only an Info answer counts; anything else closes this connection
      // and tries a new one.
      auto asking = ask_agent(**conn, proto::agent_request::Info{});
      // Gets only the time left, so one unanswered question cannot use up more than the whole
      // limit.
      auto info = co_await with_timeout(until - std::chrono::steady_clock::now(), std::move(asking));
      if (info && std::holds_alternative<proto::agent_answer::Info>(*info)) co_return *conn;
      (*conn)->close(0, "done");
    }
    co_await sleep_ms(20);
  }
  co_return nullptr;
}

Task<TrustedMachine> serve_and_connect(World& world, std::vector<std::string> run_args,
                                       std::map<std::string, std::string> env) {
  // Made before the machine, because its id has to be in the trusted peers when the program
  // starts. The connection in the result is null if the machine never admitted the peer.
  WorldDevice peer = world.device();
  auto machine = co_await serve_trusting(world, peer, std::move(run_args), std::move(env));
  auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
  co_return TrustedMachine{std::move(peer), std::move(machine), std::move(conn)};
}

Task<std::optional<ServedMachine>> serve_signed_machine(World& world, quorvel::testing::Office& o,
                                                        std::map<std::string, std::string> env, std::string program) {
  // Signs before the start, so the rules exist when the machine first asks. The office's `nas` is
  // moved away below and cannot be used afterwards.
  co_await world.sign(o.alice);
  auto machine = co_await serve_program(program, world, std::move(o.nas), {}, {}, {}, std::move(env));
  // Waits for an exact log line, so rules whose version is not 1, or a log level that hides the
  // line, end in an empty result.
  const bool applied = co_await eventually(
      [&] { return machine.err().find("rules of the network checked and applied version=1") != std::string::npos; });
  if (!applied) co_return std::nullopt;
  co_return std::move(machine);
}

void allow_only(World& world, const WorldDevice& from, const WorldDevice& to, std::uint8_t bits) {
  {
    // The inner block ends the lock on the store before the change is announced.
    auto locked = world.server().lock_store();
    const auto rules = store::store_rules(locked, world.network);
    if (!rules) throw std::runtime_error("reading the rules");
    for (const auto& rule : *rules)
      if (!store::store_remove_rule(locked, world.network, rule.id)) throw std::runtime_error("removing a rule");
    // Applies in one direction only: from the first device to the second, with both chosen by
    // name.
    const proto::RuleSpec spec{proto::selector::Device{from.name}, proto::selector::Device{to.name},
                               proto::Permissions{bits}};
    if (!store::store_add_rule(locked, world.network, spec)) throw std::runtime_error("adding a rule");
  }
  server::announce_change(world.server(), world.network);
}

}  // namespace quorvel::daemon::testing
