#include "mesh/session/agent_requests.hpp"

#include "mesh/session/agent_connection.hpp"
#include "p2p/connection_strand.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::session {
namespace {

namespace rq = proto::agent_request;
namespace an = proto::agent_answer;

struct Refusal final : ErrorDetail {
  proto::ErrorBody body;
  explicit Refusal(proto::ErrorBody b) : body(std::move(b)) {}
  std::string debug() const override { return "Refused(" + body.message + ")"; }
};

proto::AgentRequestFrame request_frame(proto::AgentRequest request) {
  return proto::AgentRequestFrame{proto::agent_protocol_version, std::move(request)};
}

// Opens a stream and sends the request; the stream stays open both ways.
Task<Result<std::pair<BiStream, proto::AgentAnswer>>> request_on_stream(p2p::Connection& connection,
                                                                        proto::AgentRequest request, bool finish,
                                                                        p2p::QuicSendStream** beneath = nullptr) {
  p2p::QuicSendStream* quic = nullptr;
  auto stream = co_await open_agent_stream(connection, quic);
  if (beneath) *beneath = quic;
  if (!stream) co_return fail(std::move(stream).error().context("opening stream"));
  const proto::AgentRequestFrame frame = request_frame(std::move(request));
  if (auto sent = co_await proto::send_frame(*stream->send, frame); !sent)
    co_return fail(sent.error().to_error().context("sending the request"));
  if (finish) (void)co_await stream->send->finish();
  auto answer = co_await proto::recv_frame<proto::AgentAnswer>(*stream->recv);
  if (!answer) co_return fail(answer.error().to_error().context("reading the answer"));
  if (const auto* error = std::get_if<an::Error>(&*answer)) co_return fail(agent_refusal(error->body));
  co_return std::make_pair(std::move(*stream), std::move(*answer));
}

template <class A>
Task<Result<A>> single(p2p::Connection& connection, proto::AgentRequest request) {
  auto answer = co_await ask_agent(connection, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* wanted = std::get_if<A>(&*answer)) co_return std::move(*wanted);
  co_return fail("the agent gave an answer of another kind");
}

// The requests are made outside the coroutines: g++ 12 destroys the
// temporaries of a braced initialiser inside one twice.
proto::AgentRequest exec_request(std::vector<std::string> argv, std::optional<std::string> cwd,
                                 std::uint64_t timeout_ms, std::uint64_t limit) {
  return rq::Exec{std::move(argv), std::move(cwd), timeout_ms, limit};
}
proto::AgentRequest shell_request(std::uint16_t cols, std::uint16_t rows,
                                  std::optional<std::vector<std::string>> command, std::optional<std::string> term,
                                  std::optional<std::string> account) {
  proto::AgentRequest shell = rq::Shell{cols, rows, std::move(command), std::move(term)};
  if (!account) return shell;
  return rq::AsAccount{std::move(*account), std::make_unique<proto::AgentRequest>(std::move(shell))};
}
proto::AgentRequest attach_request(const proto::SessionId& id, std::uint64_t offset, std::uint16_t cols,
                                   std::uint16_t rows) {
  return rq::ShellResume{id, offset, cols, rows};
}
proto::AgentRequest run_request(std::string command, std::optional<std::string> cwd) {
  return rq::Run{std::move(command), std::move(cwd)};
}
proto::AgentRequest awake_request(std::optional<bool> on) { return rq::KeepAwake{on}; }
proto::ShellInput data_input(std::span<const std::uint8_t> bytes) {
  return proto::shell_input::Data{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}
proto::ShellInput resize_input(std::uint16_t cols, std::uint16_t rows) {
  return proto::shell_input::Resize{cols, rows};
}

}  // namespace

Error agent_refusal(const proto::ErrorBody& body) {
  Error error(body.message);
  error.set_detail(std::make_shared<Refusal>(body));
  return error;
}

const proto::ErrorBody* refusal_of(const Error& error) {
  const auto* refusal = error.detail<Refusal>();
  return refusal ? &refusal->body : nullptr;
}

Task<Result<proto::AgentAnswer>> ask_agent(p2p::Connection& connection, proto::AgentRequest request) {
  auto asked = co_await request_on_stream(connection, std::move(request), true);
  if (!asked) co_return fail(std::move(asked).error());
  co_return std::move(asked->second);
}

Task<Result<proto::ExecResult>> exec_command(p2p::Connection& connection, std::vector<std::string> argv,
                                             std::optional<std::string> cwd, std::uint64_t timeout_ms,
                                             std::uint64_t limit) {
  auto answer = co_await single<an::Exec>(connection, exec_request(std::move(argv), std::move(cwd), timeout_ms, limit));
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::move(answer->result);
}

Task<Result<proto::AwakeState>> keep_awake(p2p::Connection& connection, std::optional<bool> on) {
  auto answer = co_await single<an::KeepAwake>(connection, awake_request(on));
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::move(answer->state);
}

Task<Result<std::vector<proto::LogFile>>> read_logs(p2p::Connection& connection) {
  proto::AgentRequest logs = rq::Logs{};
  auto answer = co_await single<an::Logs>(connection, std::move(logs));
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::move(answer->files);
}

Task<Result<an::LogsCleared>> clear_logs(p2p::Connection& connection) {
  proto::AgentRequest clear = rq::ClearLogs{};
  co_return co_await single<an::LogsCleared>(connection, std::move(clear));
}

// ---- shells -----------------------------------------------------------------

Task<Result<ShellClient>> ShellClient::open(p2p::Connection& connection, std::uint16_t cols, std::uint16_t rows,
                                            std::optional<std::vector<std::string>> command,
                                            std::optional<std::string> term, std::optional<std::string> account) {
  p2p::QuicSendStream* quic = nullptr;
  auto asked = co_await request_on_stream(
      connection, shell_request(cols, rows, std::move(command), std::move(term), std::move(account)), false, &quic);
  if (!asked) co_return fail(std::move(asked).error());
  const auto* started = std::get_if<an::ShellStarted>(&asked->second);
  if (!started) co_return fail("the agent gave an answer of another kind");
  ShellClient client;
  client.quic_ = quic;
  client.program = started->program;
  client.session_id = started->session_id;
  client.detach_grace_secs = started->detach_grace_secs;
  client.stream_ = std::move(asked->first);
  client.connection_ = connection.shared_from_this();
  co_return client;
}

Task<Result<ShellClient>> ShellClient::resume(p2p::Connection& connection, const proto::SessionId& id,
                                              std::uint64_t offset, std::uint16_t cols, std::uint16_t rows) {
  p2p::QuicSendStream* quic = nullptr;
  auto asked = co_await request_on_stream(connection, attach_request(id, offset, cols, rows), false, &quic);
  if (!asked) co_return fail(std::move(asked).error());
  const auto* attached = std::get_if<an::ShellAttached>(&asked->second);
  if (!attached) co_return fail("the agent gave an answer of another kind");
  ShellClient client;
  client.quic_ = quic;
  client.program = attached->program;
  client.session_id = id;
  client.resumed_from = attached->resumed_from;
  client.lost_bytes = attached->lost_bytes;
  client.position = attached->resumed_from;
  client.stream_ = std::move(asked->first);
  client.connection_ = connection.shared_from_this();
  co_return client;
}

Task<Result<void>> ShellClient::type(std::span<const std::uint8_t> bytes) {
  forget_acknowledged();
  // Kept from before the write until the machine's side acknowledged the
  // frame: a connection cut meanwhile would take it along, unseen, also
  // when the cut comes while the frame is still being written (a paste
  // waiting for room in the stream) and the write fails or is given up.
  if (quic_) typed_.push_back({unwritten, {bytes.begin(), bytes.end()}});
  const proto::ShellInput input = data_input(bytes);
  auto sent = co_await proto::send_frame(*stream_.send, input);
  if (!sent) co_return fail(sent.error().to_error());
  if (quic_) typed_.back().end = quic_->written();
  // A keystroke is all there is to send: it leaves now, from a task on the
  // connection's strand without waiting behind the strand's queued work.
  p2p::send_now(*connection_);
  co_return Result<void>{};
}

void ShellClient::forget_acknowledged() {
  if (!quic_) return;
  const std::uint64_t acked = quic_->acked_offset();
  while (!typed_.empty() && typed_.front().end <= acked) typed_.pop_front();
}

std::vector<std::vector<std::uint8_t>> ShellClient::unacknowledged_input() {
  forget_acknowledged();
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& typed : typed_) out.push_back(std::move(typed.bytes));
  typed_.clear();
  return out;
}

Task<Result<void>> ShellClient::resize(std::uint16_t cols, std::uint16_t rows) {
  const proto::ShellInput input = resize_input(cols, rows);
  auto sent = co_await proto::send_frame(*stream_.send, input);
  if (!sent) co_return fail(sent.error().to_error());
  co_return Result<void>{};
}

Task<Result<void>> ShellClient::close() {
  proto::ShellInput input = proto::shell_input::Close{};
  auto sent = co_await proto::send_frame(*stream_.send, input);
  if (!sent) co_return fail(sent.error().to_error());
  co_return co_await stream_.send->finish();
}

Task<Result<std::optional<proto::ShellOutput>>> ShellClient::next() {
  auto body = co_await proto::read_frame_or_end(*stream_.recv, proto::MAX_FRAME_LEN);
  if (!body) co_return fail(body.error().to_error());
  if (!*body) co_return std::optional<proto::ShellOutput>{};
  auto output = proto::decode_body<proto::ShellOutput>(**body);
  if (!output) co_return fail(proto::to_error(output.error()));
  if (const auto* data = std::get_if<proto::shell_output::Data>(&*output)) position += data->bytes.size();
  co_return std::optional<proto::ShellOutput>(std::move(*output));
}

// ---- run --------------------------------------------------------------------

Task<Result<RunClient>> RunClient::start(p2p::Connection& connection, std::string command,
                                         std::optional<std::string> cwd) {
  auto asked = co_await request_on_stream(connection, run_request(std::move(command), std::move(cwd)), false);
  if (!asked) co_return fail(std::move(asked).error());
  if (!std::holds_alternative<an::RunStarted>(asked->second))
    co_return fail("the agent gave an answer of another kind");
  RunClient client;
  client.stream_ = std::move(asked->first);
  co_return client;
}

Task<Result<void>> RunClient::write(std::span<const std::uint8_t> bytes) {
  if (auto wrote = co_await write_all(*stream_.send, bytes); !wrote) co_return fail(std::move(wrote).error());
  co_return co_await stream_.send->flush();
}

Task<Result<void>> RunClient::finish_input() {
  if (auto flushed = co_await stream_.send->flush(); !flushed) co_return fail(std::move(flushed).error());
  co_return co_await stream_.send->finish();
}

Task<Result<std::optional<proto::RunEvent>>> RunClient::next() {
  auto body = co_await proto::read_frame_or_end(*stream_.recv, proto::MAX_FRAME_LEN);
  if (!body) co_return fail(body.error().to_error());
  if (!*body) co_return std::optional<proto::RunEvent>{};
  auto event = proto::decode_body<proto::RunEvent>(**body);
  if (!event) co_return fail(proto::to_error(event.error()));
  co_return std::optional<proto::RunEvent>(std::move(*event));
}

}  // namespace quorvel::mesh::session
