/*
 * Asks machines one at a time to resolve a host name in their own network and keeps the addresses
 * that an approval covers. find_host_behind runs the loop and puts a time limit around
 * ask_behind_machine, which does one exchange: connect, prove the connection, send the request,
 * close, decode. Addresses pass two filters: ask_behind_machine drops those unusable in
 * themselves, find_host_behind those outside the subnets approved for that machine. The first
 * machine with an address left ends the search.
 */
#include "mesh/names/behind.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/timeout.hpp"
#include "mesh/forward.hpp"
#include "mesh/halves.hpp"
#include "mesh/peer_proof.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/forward.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::mesh::names {

namespace {

constexpr std::string_view unreachable_text =
    "cannot reach the machine; if it is online, it may need a newer Quorvel to look up names in its network";

}  // namespace

Task<Result<std::vector<proto::IpAddr>>> ask_behind_machine(const Link& link, proto::EndpointId machine,
                                                            std::string name) {
  const proto::EndpointId peer = machine;
  const std::string asked_name = std::move(name);
  auto connecting = link.client.endpoint->connect(peer, std::string(behind_protocol_name));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error().context(std::string(unreachable_text)));
  // The proof comes before the question, so when it fails the name is never sent.
  auto proving = prove_connection(link.client.endpoint, *conn);
  auto proved = co_await std::move(proving);
  if (!proved) {
    (*conn)->close(0, "done");
    co_return fail(std::move(proved).error());
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  track_connection(*link.client.endpoint, executor, *conn);
  const proto::BehindRequest request = proto::behind_request::Lookup{asked_name};
  std::vector<std::uint8_t> body = proto::encode_body(request);
  const QuestionForm form{"", "", max_behind_answer_bytes};
  auto asking = ask_for_body(**conn, std::move(body), form);
  auto answer_body = co_await std::move(asking);
  (*conn)->close(0, "done");
  if (!answer_body) co_return fail(std::move(answer_body).error());
  auto answer = proto::decode_body<proto::BehindAnswer>(*answer_body);
  if (!answer) co_return fail(answer_decode_error(answer.error(), form));
  if (auto* found = std::get_if<proto::behind_answer::Addresses>(&*answer)) {
    std::vector<proto::IpAddr> usable;
    for (const auto& ip : found->addresses)
      if (!proto::single_address_problem(ip)) usable.push_back(ip);
    if (usable.empty()) co_return fail("the machine found nothing that can be reached through it");
    co_return usable;
  }
  if (auto* refused = std::get_if<proto::behind_answer::Refused>(&*answer)) co_return fail(refused->text);
  // Accepted decodes well but does not answer a lookup, so it ends here as a failure.
  co_return fail(std::string(answered_something_else));
}

Task<Result<std::vector<proto::IpAddr>>> find_host_behind(const Link& link, std::vector<proto::EndpointId> machines,
                                                          std::vector<rules::Approval> approvals, std::string name) {
  const std::vector<proto::EndpointId> asked = std::move(machines);
  const std::vector<rules::Approval> approved = std::move(approvals);
  const std::string host = std::move(name);
  std::optional<Error> last;
  for (const proto::EndpointId& machine : asked) {
    auto asking = ask_behind_machine(link, machine, host);
    // The limit spans the whole exchange, connecting and proving included, and starts afresh for
    // the next machine.
    auto found = co_await with_timeout(real_clock(), behind_question_limit, std::move(asking));
    if (!found) {
      last = found.error().kind() == ErrorKind::timed_out ? Error("the machine did not answer in time")
                                                          : std::move(found).error();
      continue;
    }
    std::vector<proto::IpAddr> inside;
    for (const auto& ip : *found) {
      const bool approved_here = std::any_of(approved.begin(), approved.end(), [&](const rules::Approval& a) {
        return a.machine == machine && a.subnet.address.is_v4() == ip.is_v4() &&
               proto::cut_address(ip, a.subnet.length) == a.subnet.address;
      });
      if (approved_here) inside.push_back(ip);
    }
    if (!inside.empty()) co_return inside;
  }
  // `last` is the latest failure; a machine that answered with nothing but unapproved addresses
  // leaves it as it was. With no failure at all, or no machines to ask, the plain text is given.
  const std::string text = fmt::format("no machine finds {} in its network", host);
  if (!last) co_return fail(text);
  co_return fail(std::move(*last).context(text));
}

}  // namespace quorvel::mesh::names
