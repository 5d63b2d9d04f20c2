/*
 * Serves one caller of the local pipe by turning each request into a change of ServiceState and
 * then a report of the result. handle_local_request owns the socket and a share of the service
 * while serve_caller loops over frames; answer_request runs carry_out for the change and uses
 * group_of to pick the report. Settings are written to the state folder before their watch value
 * is set, so readers of a watch do not see a value whose write failed.
 */
#include "network/local_requests.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "ip/wire.hpp"
#include "network/join_request.hpp"
#include "network/network_switch.hpp"
#include "network/service_reports.hpp"

namespace quorvel::network {

namespace {

namespace rq = ip::service_request;
namespace an = ip::service_answer;

const Logger log = log_for("quorvel_network::service");
constexpr auto question_limit = std::chrono::seconds(10);

enum class Group { status, names, subnets, exit, https };

// Picks the report by the request's position in the variant, so these numbers must follow the
// order of its alternatives: inserting one in the middle shifts all later cases. Index 14 shares
// the subnets report with 7 and 8 although it stands apart from them. A position not listed here
// gets the https report.
Group group_of(const ip::NetworkServiceRequest& request) {
  switch (request.index()) {
    case 0: case 1: case 2: case 3: case 4: return Group::status;
    case 5: case 6: return Group::names;
    case 7: case 8: case 14: return Group::subnets;
    case 9: case 10: case 11: return Group::exit;
    default: return Group::https;
  }
}

Task<Result<void>> set_exit(ServiceState& state, std::string_view text) {
  auto choice = parse_exit_choice(text);
  if (!choice) co_return fail(std::move(choice).error());
  // Switching the exit off is handled before the running check, so it works while the network is
  // off too.
  if (std::holds_alternative<ExitOff>(*choice)) {
    co_await turn_kill_switch_off(state);
    co_return Result<void>{};
  }
  if (!state.enabled || !state.running) co_return fail("the private network is off; turn it on first");
  // Works on a copy, so the fields not named here keep their values and a failed save leaves the
  // published setting untouched.
  ExitSetting setting = state.exit.get();
  setting.choice = std::move(*choice);
  setting.exit_on = true;
  auto saved = save_exit_setting(state.state_dir, setting);
  if (!saved) co_return fail(std::move(saved).error());
  state.exit.set(setting);
  co_return Result<void>{};
}

// Two opposite markers record the choice: on removes no_subnets_marker and creates subnets_marker,
// off does the reverse. Once this has run, one of the two exists, which keeps an explicit off
// distinct from no choice at all.
Result<void> set_subnets(ServiceState& state, bool on) {
  QV_TRY(set_flag_file(state.state_dir, no_subnets_marker, !on));
  QV_TRY(set_flag_file(state.state_dir, subnets_marker, on));
  state.subnets.set(on ? SubnetChoice::on : SubnetChoice::off);
  return {};
}

// A marker file, then its watch value.
Result<void> set_marker(ServiceState& state, std::string_view marker, bool present, Watch<bool>& watch, bool value) {
  // `present` and `value` are separate because a marker may stand for the off state.
  QV_TRY(set_flag_file(state.state_dir, marker, present));
  watch.set(value);
  return {};
}

Task<Result<void>> carry_out(ServiceState& state, const ip::NetworkServiceRequest& request) {
  if (std::holds_alternative<rq::TurnOn>(request)) co_return co_await set_network_on(state, true);
  if (std::holds_alternative<rq::TurnOff>(request)) co_return co_await set_network_on(state, false);
  if (auto* join = std::get_if<rq::Join>(&request)) co_return co_await join_with_ticket_text(state, join->ticket);
  if (std::holds_alternative<rq::Leave>(request)) co_return co_await leave_and_forget(state);
  if (auto* names = std::get_if<rq::SetNames>(&request)) {
    // This marker is inverted: SetNames with true removes the file and sets own_names to true.
    co_return set_marker(state, own_names_marker, !names->value, state.own_names, names->value);
  }
  if (auto* subnets = std::get_if<rq::SetSubnets>(&request)) co_return set_subnets(state, subnets->value);
  if (auto* strict = std::get_if<rq::SetStrictSubnets>(&request)) {
    co_return set_marker(state, strict_subnets_marker, strict->value, state.strict_subnets, strict->value);
  }
  if (auto* trust = std::get_if<rq::SetHttpsTrust>(&request)) {
    co_return set_marker(state, trust_https_marker, trust->value, state.trust_https, trust->value);
  }
  if (auto* exit = std::get_if<rq::SetExit>(&request)) co_return co_await set_exit(state, exit->exit);
  if (auto* lan = std::get_if<rq::SetLan>(&request)) co_return set_exit_lan(state, lan->value);
  // A request that matches nothing above changes nothing and succeeds, so its answer is just the
  // current report.
  co_return Result<void>{};
}

}  // namespace

Task<ip::NetworkServiceAnswer> answer_request(ServiceState& state, const ip::NetworkServiceRequest& request) {
  // The change comes first, so the report built below already shows its effect.
  auto done = co_await carry_out(state, request);
  if (!done) co_return an::Failed{done.error().text()};
  switch (group_of(request)) {
    case Group::status: co_return an::State{mesh::encode_service_status(build_service_status(state))};
    case Group::names: co_return names_report(state);
    case Group::subnets: co_return subnets_report(state);
    case Group::exit: co_return exit_report(state);
    case Group::https: co_return an::HttpsTrustState{state.trust_https.get()};
  }
  co_return an::Failed{"a request that is not known"};
}

namespace {

// Ends quietly (nothing to log) on end of stream or silence; with an error otherwise.
Task<Result<void>> serve_caller(ip::LocalSocket& socket, SharedService& service) {
  for (;;) {
    auto reading = ip::read_pipe_frame(socket);
    // The limit covers the whole frame, so a caller that stalls halfway through one is dropped
    // like a silent one.
    auto frame = co_await with_timeout(service.state.time(), question_limit, std::move(reading));
    if (!frame) {
      const ErrorKind kind = frame.error().kind();
      if (kind == ErrorKind::timed_out || kind == ErrorKind::unexpected_eof) co_return Result<void>{};
      co_return fail(std::move(frame).error());
    }
    auto item = ip::pipe_item_of<ip::NetworkServiceRequest>(std::move(*frame));
    if (!item) co_return fail(std::move(item).error());
    auto* request = item->as_message();
    if (!request) co_return fail("a packet instead of a question");
    ip::NetworkServiceAnswer answer;
    {
      // The lock spans both the change and its report, so no other holder can alter the state
      // between them. It is released before the write, so a caller that reads slowly does not hold
      // up the others.
      auto guard = co_await service.lock.lock();
      answer = co_await answer_request(service.state, *request);
    }
    std::vector<std::uint8_t> out;
    auto built = ip::write_wire_message(ip::PipeItem<ip::NetworkServiceAnswer>::message(std::move(answer)), out);
    if (!built) co_return fail(std::move(built).error());
    auto written = co_await write_all(socket, out);
    if (!written) co_return fail(std::move(written).error());
  }
}

}  // namespace

Task<void> handle_local_request(ip::LocalSocket socket, std::shared_ptr<SharedService> service) {
  ip::LocalSocket caller = std::move(socket);
  // This share keeps the service alive until the caller is done, since serve_caller works through
  // plain references into this coroutine's frame.
  std::shared_ptr<SharedService> shared = std::move(service);
  SharedService& held = *shared;
  auto served = co_await serve_caller(caller, held);
  if (!served) log.info("a program asked: {}", served.error().text());
}

}  // namespace quorvel::network
