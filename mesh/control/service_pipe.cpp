/*
 * Asks the network service over its local socket, one connection a question, and sorts the outcome
 * into an answer, an empty optional or an error. ask_network_service makes the exchange and maps
 * the failures. ask_service_checked decodes a status from it, and ask_service_after_probe puts
 * that status question before the real request. The typed asks narrow the result to one kind of
 * answer.
 */
#include "mesh/control/service_pipe.hpp"

#include <cerrno>
#include <chrono>
#include <variant>

#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "ip/wire.hpp"
#include "proto/body.hpp"

namespace quorvel::mesh {

namespace {

constexpr auto answer_limit = std::chrono::seconds(60);
// 60 tries with 500 ms after each make 30 seconds of pauses; the time the questions take comes on
// top.
constexpr int start_tries = 60;
constexpr auto start_pause = std::chrono::milliseconds(500);

Clock& clock_of(const ServicePipe& pipe) { return pipe.clock ? *pipe.clock : real_clock(); }

Error asking_error(Error cause) { return std::move(cause).context("asking the network service"); }

Error not_yours_error() { return Error(std::string(service_not_yours_text)); }

// The service closes on a caller it does not admit: the caller sees the end
// of the stream, or a reset when its request was still unread.
bool closed_on_us(const Error& e) {
  const int no = e.sys_errno();
  return no == ECONNRESET || no == EPIPE || e.kind() == ErrorKind::unexpected_eof ||
         e.kind() == ErrorKind::connection_reset;
}

// Holds both arguments by reference, so the caller has to keep the socket and the request alive
// until the task is done.
Task<Result<ip::PipeItem<ip::NetworkServiceAnswer>>> exchange(ip::LocalSocket& socket,
                                                               const ip::NetworkServiceRequest& request) {
  co_return co_await ip::ask_over_pipe<ip::NetworkServiceAnswer>(socket, request);
}

}  // namespace

std::vector<std::uint8_t> encode_service_status(const ServiceStatus& status) { return proto::encode_body(status); }

proto::Decoded<ServiceStatus> decode_service_status(std::span<const std::uint8_t> body) {
  return proto::decode_body<ServiceStatus>(body);
}

Task<Result<std::optional<ip::NetworkServiceAnswer>>> ask_network_service(const ServicePipe& pipe,
                                                                          ip::NetworkServiceRequest request) {
  using Outcome = std::optional<ip::NetworkServiceAnswer>;
  const ip::NetworkServiceRequest asked = std::move(request);
  auto connected = co_await ip::connect_local_socket(pipe.path);
  if (!connected) {
    const int no = connected.error().sys_errno();
    // No socket file, or one that nobody listens on, means no service and is not an error.
    if (no == ENOENT || no == ECONNREFUSED) co_return Outcome{};
    // The socket's permissions turned the caller away, which gets the same text as a service that
    // closes on it.
    if (no == EACCES || no == EPERM) co_return fail(not_yours_error());
    co_return fail(asking_error(std::move(connected).error()));
  }
  ip::LocalSocket socket = std::move(*connected);
  auto exchanged = exchange(socket, asked);
  // The 60 seconds cover the request and its answer, not the connecting above.
  auto item = co_await with_timeout(clock_of(pipe), answer_limit, std::move(exchanged));
  if (!item) {
    // The timeout is told apart first; a close by the service comes next, and what remains keeps
    // its cause under the general context.
    if (item.error().kind() == ErrorKind::timed_out) co_return fail("the network service does not answer");
    if (closed_on_us(item.error())) co_return fail(not_yours_error());
    co_return fail(asking_error(std::move(item).error()));
  }
  auto* answer = item->as_message();
  if (!answer) co_return fail("the network service gave no answer");
  // The service's own text is passed on without the "asking the network service" context.
  if (auto* failed = std::get_if<ip::service_answer::Failed>(answer)) co_return fail(failed->error);
  co_return Outcome{std::move(*answer)};
}

Task<Result<std::optional<ServiceStatus>>> ask_service_checked(const ServicePipe& pipe,
                                                               ip::NetworkServiceRequest request) {
  using Outcome = std::optional<ServiceStatus>;
  const ip::NetworkServiceRequest asked = std::move(request);
  auto answer = co_await ask_network_service(pipe, asked);
  if (!answer) co_return fail(std::move(answer).error());
  if (!*answer) co_return Outcome{};
  auto* state = std::get_if<ip::service_answer::State>(&**answer);
  if (!state) co_return fail("the network service gave no answer");
  auto status = decode_service_status(state->service_state);
  // The decoder's detail is dropped for a fixed text of kind invalid_data.
  if (!status) co_return fail(asking_error(Error("a message that is not known", ErrorKind::invalid_data)));
  co_return Outcome{std::move(*status)};
}

Task<Result<std::optional<ServiceStatus>>> service_state(const ServicePipe& pipe) {
  ip::NetworkServiceRequest get_state = ip::service_request::GetState{};
  co_return co_await ask_service_checked(pipe, std::move(get_state));
}

Task<Result<std::optional<ip::NetworkServiceAnswer>>> ask_service_after_probe(const ServicePipe& pipe,
                                                                              ip::NetworkServiceRequest request) {
  using Outcome = std::optional<ip::NetworkServiceAnswer>;
  const ip::NetworkServiceRequest asked = std::move(request);
  auto probe = co_await service_state(pipe);
  // If the status question itself is turned away, the caller gets that error. The same refusal of
  // the request below becomes an empty result.
  if (!probe) co_return fail(std::move(probe).error());
  if (!*probe) co_return Outcome{};
  auto answer = co_await ask_network_service(pipe, asked);
  // The refusal is recognised by its text, so both places must go on using the one constant. Other
  // errors pass through unchanged.
  if (!answer && answer.error().text() == service_not_yours_text) co_return Outcome{};
  co_return answer;
}

namespace {

// Each call costs two connections when a service is there, one for the status and one for the
// request. An answer of another kind gives an empty result, so callers cannot tell it from a
// missing service.
template <class Kind>
Task<Result<std::optional<Kind>>> ask_for_kind(const ServicePipe& pipe, ip::NetworkServiceRequest request) {
  using Outcome = std::optional<Kind>;
  const ip::NetworkServiceRequest asked = std::move(request);
  auto answer = co_await ask_service_after_probe(pipe, asked);
  if (!answer) co_return fail(std::move(answer).error());
  if (!*answer) co_return Outcome{};
  auto* kind = std::get_if<Kind>(&**answer);
  if (!kind) co_return Outcome{};
  co_return Outcome{std::move(*kind)};
}

}  // namespace

Task<Result<std::optional<ip::service_answer::NamesState>>> ask_service_names(const ServicePipe& pipe,
                                                                               ip::NetworkServiceRequest request) {
  co_return co_await ask_for_kind<ip::service_answer::NamesState>(pipe, std::move(request));
}

Task<Result<std::optional<ip::service_answer::SubnetsState>>> ask_service_subnets(const ServicePipe& pipe,
                                                                                   ip::NetworkServiceRequest request) {
  co_return co_await ask_for_kind<ip::service_answer::SubnetsState>(pipe, std::move(request));
}

Task<Result<std::optional<ip::service_answer::ExitState>>> ask_service_exit(const ServicePipe& pipe,
                                                                             ip::NetworkServiceRequest request) {
  co_return co_await ask_for_kind<ip::service_answer::ExitState>(pipe, std::move(request));
}

Task<Result<std::optional<bool>>> trust_authorities_here(const ServicePipe& pipe, std::optional<bool> trust) {
  using Outcome = std::optional<bool>;
  ip::NetworkServiceRequest request = ip::service_request::GetHttpsTrust{};
  // Tests whether a value is present, not what it is: false sends SetHttpsTrust with false, and an
  // empty optional sends the question.
  if (trust) request = ip::service_request::SetHttpsTrust{*trust};
  auto answer = co_await ask_for_kind<ip::service_answer::HttpsTrustState>(pipe, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  if (!*answer) co_return Outcome{};
  // An optional holding false means the service answered no; an empty one means there was no
  // service to ask.
  co_return Outcome{(*answer)->trust_https};
}

Task<Result<std::optional<ip::service_answer::ExitState>>> set_service_exit(const ServicePipe& pipe,
                                                                             std::string_view exit) {
  ip::NetworkServiceRequest request = ip::service_request::SetExit{std::string(exit)};
  co_return co_await ask_service_exit(pipe, std::move(request));
}

Task<Result<void>> wait_service_started(const ServicePipe& pipe) {
  for (int tries = 0; tries < start_tries; ++tries) {
    auto state = co_await service_state(pipe);
    // An error counts like a missing service and leads to another try, so the final text does not
    // carry the cause of the last failure.
    if (state && *state) co_return Result<void>{};
    co_await clock_of(pipe).sleep(start_pause);
  }
  co_return fail("The network service was set up, but does not start.");
}

bool service_needs_join(const ServiceStatus& status, const proto::EndpointId& control) {
  if (!status.control) return true;
  // The status holds the id as text, so the wanted id is formatted before the two are compared.
  if (*status.control != crypto::format_endpoint_id(control)) return true;
  // With the right control plane, a join is needed again only if the service is on, reports a
  // problem and has no map flag. A problem with the flag set, or while switched off, does not ask
  // for one.
  return status.problem.has_value() && status.on && !status.map_flag;
}

// A pipe "/run/helper" with number 7 gives "/run/helper-7".
std::string helper_proof_pipe_path(std::string_view helper_pipe, std::uint64_t number) {
  std::string path(helper_pipe);
  path += '-';
  path += std::to_string(number);
  return path;
}

proto::Decoded<proto::HelperAnswer> decode_helper_answer(std::span<const std::uint8_t> body) {
  return proto::decode_body<proto::HelperAnswer>(body);
}

}  // namespace quorvel::mesh
