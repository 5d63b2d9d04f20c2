#include "desktop/privnet/service_setup.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/command.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/join_ticket.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr int check_tries = 20;
constexpr auto check_pause = std::chrono::milliseconds(500);
constexpr auto helper_limit = std::chrono::seconds(120);
constexpr std::size_t helper_answer_limit = 4096;
constexpr std::uint64_t service_ticket_secs = 600;

constexpr std::string_view nobody_text =
    "this device belongs to nobody, so it cannot add another one to the network. Sign in with a ticket of your own "
    "from an admin, then turn this on again";

bool installed(const ServicePlaces& places) {
  for (const auto& unit : places.unit_files) {
    std::error_code ec;
    if (fs::is_regular_file(unit, ec)) return true;
  }
  return false;
}

// Whether the installed service gives its state within the check's tries.
Task<bool> answers(const ServicePlaces& places) {
  for (int tried = 0;; ++tried) {
    auto state = co_await mesh::service_state(places.service);
    if (state && *state) co_return true;
    if (tried == check_tries) co_return false;
    co_await real_clock().sleep(check_pause);
  }
}

// How the helper's set-up ended: done, a refusal, or no helper at all.
struct NoHelper {};
using HelperOutcome = std::variant<std::monostate, Error, NoHelper>;

Task<HelperOutcome> set_up_with_helper(const ServicePlaces& places) {
  auto socket = co_await ip::connect_local_socket(places.helper_pipe);
  if (!socket) co_return NoHelper{};
  std::string user;
  co_await run_blocking([&user] { user = std::to_string(::getuid()); });
  const proto::HelperRequest request = proto::helper_request::SetUpNetwork{user};
  if (auto sent = co_await proto::send_frame(*socket, request); !sent)
    co_return Error("the helper answers something else");
  auto first = co_await proto::recv_frame_limited<proto::HelperAnswer>(*socket, helper_answer_limit);
  if (!first) co_return Error("the helper answers something else");
  if (auto* refused = std::get_if<proto::helper_answer::Failed>(&*first)) co_return Error(refused->error);
  auto* prove = std::get_if<proto::helper_answer::ProveIdentity>(&*first);
  if (!prove) co_return Error("the helper answers something else");
  auto proof = co_await ip::connect_local_socket(mesh::helper_proof_pipe_path(places.helper_pipe, prove->number));
  if (!proof) co_return std::move(proof).error().context("proving who you are");
  auto final_answer = co_await proto::recv_frame_with_timeout(
      helper_limit, proto::recv_frame_limited<proto::HelperAnswer>(*socket, helper_answer_limit));
  if (!final_answer) co_return Error("the helper does not finish");
  if (!*final_answer) co_return Error("the helper answers something else");
  if (auto* refused = std::get_if<proto::helper_answer::Failed>(&**final_answer)) co_return Error(refused->error);
  if (!std::holds_alternative<proto::helper_answer::Done>(**final_answer))
    co_return Error("the helper answers something else");
  co_return std::monostate{};
}

// The last line that `program install` wrote to its error output, without
// the program's name that it puts in front of its errors: the page says
// what went wrong in its own sentence.
std::optional<std::string> install_error(const fs::path& program, std::string_view err) {
  auto line = last_nonempty_line(err);
  const std::string name = program.filename().string() + ": ";
  if (line && line->starts_with(name)) line->erase(0, name.size());
  return line;
}

// Run as the administrator already: no password to ask for.
Task<Result<void>> install_as_administrator(const ServicePlaces& places, const fs::path& program) {
  Command install{program.string(), {"install"}};
  auto ran = co_await run_blocking([&install] { return run_command_unchecked(install); });
  if (!ran) co_return fail(std::move(ran).error());
  if (ran->status != 0)
    co_return fail(
        install_error(program, ran->err)
            .value_or(program.filename().string() + " install exited with status " + std::to_string(ran->status)));
  co_return co_await mesh::wait_service_started(places.service);
}

Task<Result<void>> set_up_with_password(const ServicePlaces& places, const fs::path& program) {
  std::error_code ec;
  if (!fs::exists(places.systemd_marker, ec)) co_return fail(std::string(no_systemd_text));
  if (places.as_administrator) co_return co_await install_as_administrator(places, program);
  const std::string manual = "Run this in a terminal instead: sudo \"" + program.string() + "\" install";
  Command pkexec{places.pkexec, {program.string(), "install"}};
  auto ran = co_await run_blocking([&pkexec] { return run_command_unchecked(pkexec); });
  if (!ran) {
    if (ran.error().kind() == ErrorKind::not_found || ran.error().sys_errno() == ENOENT)
      co_return fail(std::move(ran).error().context("This desktop cannot ask for your password. " + manual));
    // Killed by a signal: its last words.
    co_return fail(std::move(ran).error());
  }
  if (ran->status == 127) co_return fail("This desktop could not ask for your password. " + manual);
  if (ran->status == 126) co_return fail(std::string(question_closed_text));
  if (ran->status != 0) {
    co_return fail(
        install_error(program, ran->err).value_or("`pkexec` exited with status " + std::to_string(ran->status)));
  }
  co_return co_await mesh::wait_service_started(places.service);
}

Task<Result<void>> set_up(const ServicePlaces& places, const ServiceSetup& setup) {
  HelperOutcome helper = co_await set_up_with_helper(places);
  if (std::holds_alternative<std::monostate>(helper)) co_return co_await mesh::wait_service_started(places.service);
  const auto* install = std::get_if<service_setup::Install>(&setup);
  if (!install) {
    if (auto* refused = std::get_if<Error>(&helper)) co_return fail(std::move(*refused));
    co_return fail(std::string(helper_only_text));
  }
  co_return co_await set_up_with_password(places, install->program);
}

Task<Result<std::string>> service_ticket(const TurnOnWith& with) {
  mesh::RulesClient client;
  client.endpoint = with.endpoint;
  client.control = with.control;
  mesh::JoinKeyOptions options;
  options.kind = proto::DeviceKind::Client;
  options.role = proto::Role::Member;
  options.reusable = false;
  options.ttl_secs = service_ticket_secs;
  options.user = with.device.user;
  auto made = co_await mesh::create_join_key(client, with.network, std::move(options));
  if (!made) co_return fail(std::move(made).error().context("getting a ticket for the network service"));
  co_return mesh::encode_join_ticket(made->ticket);
}

Result<mesh::ServiceStatus> last_answer(Result<std::optional<mesh::ServiceStatus>> answer) {
  if (!answer) return fail(std::move(answer).error());
  if (!*answer) return fail("The network service does not run.");
  return std::move(**answer);
}

}  // namespace

Task<Result<mesh::ServiceStatus>> set_up_network_service(ServicePlaces places, bool on,
                                                         std::optional<TurnOnWith> with, ServiceSetup setup) {
  if (!std::holds_alternative<service_setup::Skip>(setup)) {
    const bool ready = installed(places) && co_await answers(places);
    if (!ready) {
      auto done = co_await set_up(places, setup);
      if (!done) co_return fail(std::move(done).error());
    }
  }
  if (!on) {
    ip::NetworkServiceRequest off = ip::service_request::TurnOff{};
    co_return last_answer(co_await mesh::ask_service_checked(places.service, std::move(off)));
  }
  if (!with) co_return fail("Quorvel is not connected to your network right now. Try again in a moment.");
  auto state = co_await mesh::service_state(places.service);
  if (!state || !*state) co_return last_answer(std::move(state));
  if (!mesh::service_needs_join(**state, with->control)) {
    ip::NetworkServiceRequest turn_on = ip::service_request::TurnOn{};
    co_return last_answer(co_await mesh::ask_service_checked(places.service, std::move(turn_on)));
  }
  if (!with->device.user && with->device.role == proto::Role::Member) co_return fail(std::string(nobody_text));
  auto ticket = co_await service_ticket(*with);
  if (!ticket) co_return fail(std::move(ticket).error());
  ip::NetworkServiceRequest join = ip::service_request::Join{std::move(*ticket)};
  co_return last_answer(co_await mesh::ask_service_checked(places.service, std::move(join)));
}

}  // namespace quorvel::desktop
