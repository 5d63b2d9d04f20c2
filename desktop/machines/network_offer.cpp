#include "desktop/machines/network_offer.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/timeout.hpp"
#include "desktop/privnet/names_jobs.hpp"
#include "mesh/names/subnets.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"
#include "proto/diag.hpp"

namespace quorvel::desktop {

namespace {

constexpr auto reach_limit = std::chrono::seconds(20);
constexpr std::uint64_t command_limit_ms = 20'000;
// How long the machine's offer may take to reach the control plane.
constexpr auto offer_wait = std::chrono::seconds(40);

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced
// initialiser inside one twice.
proto::AgentRequest exec_request(std::vector<std::string> argv) {
  return proto::agent_request::Exec{std::move(argv), std::nullopt, command_limit_ms, 0};
}

Result<mesh::rules::SubnetRuleSpec> admins_rule(const proto::Subnet& network) {
  auto who = QV_TRY(mesh::rules::check_selector("role:admin"));
  auto ports = QV_TRY(proto::parse_port_ranges("all"));
  return mesh::rules::SubnetRuleSpec{std::move(who), network, std::move(ports)};
}

std::string output_text(const proto::ExecResult& result) {
  std::string out(result.stdout.begin(), result.stdout.end());
  out.append(result.stderr.begin(), result.stderr.end());
  return utf8_lossy(out);
}

Task<Result<void>> run_offer(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId machine,
                             std::vector<std::string> argv) {
  auto reaching = mesh::session::reach_agent(std::move(endpoint), machine, reach_limit);
  auto connection = co_await std::move(reaching);
  if (!connection) co_return fail(std::move(connection).error());
  auto asking = mesh::session::ask_agent(**connection, exec_request(std::move(argv)));
  auto answer = co_await std::move(asking);
  (*connection)->close(0, "done");
  if (!answer) co_return fail(std::move(answer).error());
  const auto* exec = std::get_if<proto::agent_answer::Exec>(&*answer);
  if (!exec) co_return fail("unexpected answer: " + proto::diag_text(*answer));
  const std::string output = output_text(exec->result);
  if (output.find("unrecognized subcommand") != std::string::npos)
    co_return fail("Quorvel on that machine is too old for this: update it first");
  if (exec->result.exit_code == 0) co_return Result<void>{};
  std::string_view said = trim(output);
  if (said.starts_with("Error: ")) said.remove_prefix(7);
  co_return fail(std::string(said));
}

}  // namespace

std::vector<std::string> subnet_offer_command(bool windows, const proto::Subnet& network) {
  if (windows) return {"C:\\Program Files\\Quorvel\\quorveld.exe", "--system", "subnet", "offer", network.to_string()};
  // The machine's daemon runs a command of its own program's name as its
  // own executable, on its own state folder, whatever PATH holds there.
  return {"quorveld", "subnet", "offer", network.to_string()};
}

Task<Result<NetworkAdded>> offer_network_on_machine(mesh::names::Link link, proto::EndpointId machine, std::string name,
                                                    bool windows, proto::Subnet network, bool admins) {
  const std::string text = network.to_string();
  auto offering = run_offer(link.client.endpoint, machine, subnet_offer_command(windows, network));
  auto offered = co_await std::move(offering);
  if (!offered) co_return fail(std::move(offered).error());
  const auto asked = real_clock().steady_now();
  auto waiting = with_timeout(offer_wait, wait_for_subnet_offer(link, machine, network));
  auto waited = co_await std::move(waiting);
  if (!waited) {
    // An ask of the wait that fails ends it at once with its own error.
    if (real_clock().steady_now() - asked >= offer_wait)
      co_return fail("the machine has not offered it yet: try again in a moment");
    co_return fail(std::move(waited).error());
  }
  auto approving = mesh::names::approve_subnet(link, machine, network, page_step_limit);
  auto approved = co_await std::move(approving);
  if (!approved) co_return fail(std::move(approved).error());
  if (admins) {
    auto spec = admins_rule(network);
    if (!spec) co_return fail(std::move(spec).error());
    auto adding = mesh::names::add_subnet_rule(link, std::move(*spec), page_step_limit);
    auto rule = co_await std::move(adding);
    if (!rule) co_return fail(std::move(rule).error());
  }
  NetworkAdded added{fmt::format("{} can be reached through {}", text, name), std::nullopt};
  auto listing = mesh::names::list_subnets(link, page_step_limit);
  if (auto view = co_await std::move(listing)) added.offers = std::move(*view);
  co_return added;
}

}  // namespace quorvel::desktop
