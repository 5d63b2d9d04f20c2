/*
 * Makes one connection to a machine's agent and uses it to learn the paths between both sides and
 * the adapter each side's internet traffic leaves by. The steps run in order on that connection:
 * reach, let the paths settle, ask the machine, look here, read the paths, close.
 */
#include "mesh/trust/connection_ways.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"

namespace quorvel::mesh::trust {

namespace {

using namespace std::chrono_literals;

// With the limit of 5 seconds this gives about 50 looks at most.
constexpr Duration settle_look_every = 100ms;

// The round-trip time alone is no change of the ways.
bool same_paths(const std::vector<p2p::PathInfo>& a, const std::vector<p2p::PathInfo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const p2p::PathInfo& x, const p2p::PathInfo& y) {
    return x.kind == y.kind && x.remote == y.remote && x.selected == y.selected;
  });
}

// Until the connection's paths change once, or the settle limit passes.
Task<void> let_paths_settle(const p2p::Connection& conn) {
  // Every look is compared with this first list, not with the one before. A connection whose paths
  // never change waits out the limit, unless it closes earlier.
  const auto first = conn.paths();
  const SteadyTime until = real_clock().steady_now() + connection_check_settle_limit;
  while (real_clock().steady_now() < until && !conn.close_reason()) {
    co_await real_clock().sleep(settle_look_every);
    if (!same_paths(first, conn.paths())) co_return;
  }
}

// A failed question and an answer of another kind both give none, so the check goes on without the
// machine's side.
Task<std::optional<proto::Adapter>> machine_internet(p2p::Connection& conn) {
  proto::AgentRequest info = proto::agent_request::Info{};
  auto answer = co_await session::ask_agent(conn, std::move(info));
  if (!answer) co_return std::nullopt;
  if (const auto* info = std::get_if<proto::agent_answer::Info>(&*answer)) co_return info->info.internet;
  co_return std::nullopt;
}

}  // namespace

Task<Result<ConnectionCheck>> check_connection_ways(std::shared_ptr<p2p::Endpoint> endpoint,
                                                    p2p::EndpointId machine) {
  auto reaching = session::reach_agent(endpoint, machine, connection_check_reach_limit);
  auto reached = co_await std::move(reaching);
  if (!reached) co_return fail(std::move(reached).error());
  std::shared_ptr<p2p::Connection> conn = std::move(*reached);
  co_await let_paths_settle(*conn);
  ConnectionCheck check;
  auto asking = machine_internet(*conn);
  check.there = co_await std::move(asking);
  // A failed lookup leaves `here` empty and does not end the check.
  try {
    auto here = co_await run_blocking([] { return internet_adapter(); });
    check.here = here;
  } catch (const std::exception&) {
  }
  // Read last, so that the list shows the ways after settling and the question, and before the
  // close.
  auto paths = co_await run_blocking([&] { return connection_paths_now(*conn); });
  check.paths = std::move(paths);
  conn->close(0, "done");
  co_return check;
}

}  // namespace quorvel::mesh::trust
