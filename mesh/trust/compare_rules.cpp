/*
 * Compares this device's signed rules with those of one other device over a single connection. The
 * post-quantum proof comes first, then ask_pages gathers what the other side holds beyond our
 * newest version, and settle acts on how the pages ended: nothing to do, an offer to a device that
 * is behind, or newer versions handed to the keeper. The version held at the start is the base for
 * both the question and the offer.
 */
#include "mesh/trust/compare_rules.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "crypto/encoding.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/trust/device_checks.hpp"
#include "p2p/proof.hpp"

namespace quorvel::mesh::trust {

namespace {

const Logger& compare_log() {
  static const Logger log = log_for(trust_client_log_target);
  return log;
}

// Headers and seals grow over the pages, while `last` is the final page alone; the document and
// the directory are taken from there.
struct Received {
  std::vector<proto::SignedHeader> headers;
  std::vector<proto::Seal> seals;
  proto::TrustState last;
};

namespace ta = proto::trust_answer;

// What the pages ended in.
struct Pages {
  // `newer` also stands for a final State page without headers, which means the other device has
  // nothing beyond our version. `behind` has a meaning only with End::behind.
  enum class End { newer, unsigned_rules, behind } end = End::newer;
  Received received;
  std::uint64_t behind = 0;
};

// Asks for everything after `newest`, page by page. With 7 held and a first page of headers 8 to
// 10 that says more, the next question asks after 10. An Unsigned or Behind answer ends the loop
// at any page.
Task<Result<Pages>> ask_pages(p2p::Connection& conn, rules::Keeper& keeper, std::uint64_t newest) {
  Pages out;
  std::uint64_t after = newest;
  for (std::size_t asked = 0;; ++asked) {
    // Bounds a device that says more without end: the thousandth question is still sent, and if
    // its page says more too, the comparison fails.
    if (asked == max_compare_questions) co_return fail("there are too many versions of the rules");
    const proto::TrustRequest request = proto::trust_request::Versions{after};
    auto answer = co_await ask_on_connection(conn, request);
    if (!answer) co_return fail(std::move(answer).error());
    if (auto* state = std::get_if<ta::State>(&*answer)) {
      // Lets the keeper judge the first header gathered, so that the chain is tied to the rules
      // held here and not just consistent in itself.
      const rules::FirstHeaderCheck first = [&](const proto::SignedHeader& h) {
        return rules::keeper_check_first_header(keeper, h);
      };
      if (auto added =
              rules::append_rules_headers(out.received.headers, state->state.headers, state->state.more, first);
          !added) {
        co_return fail(std::move(added).error());
      }
      out.received.seals.insert(out.received.seals.end(), state->state.seals.begin(), state->state.seals.end());
      if (state->state.more) {
        // A page without headers leaves `after` as it was if nothing was gathered yet; the same
        // question is then repeated and still counts towards the limit.
        if (!out.received.headers.empty()) after = out.received.headers.back().header.number;
        continue;
      }
      out.received.last = std::move(state->state);
      co_return out;
    }
    if (std::holds_alternative<ta::Unsigned>(*answer)) {
      out.end = Pages::End::unsigned_rules;
      co_return out;
    }
    if (auto* behind = std::get_if<ta::Behind>(&*answer)) {
      out.end = Pages::End::behind;
      out.behind = behind->number;
      co_return out;
    }
    if (auto* refused = std::get_if<ta::Refused>(&*answer)) co_return fail(refused->error.message);
    co_return fail(unexpected_answer(*answer));
  }
}

// Steps 5 and 6: offer to a device that is behind, or take what it had newer.
Task<Result<void>> settle(p2p::Connection& conn, rules::Keeper& keeper, const rules::CheckedRules& held,
                          const Pages& pages, const proto::Bytes32& device) {
  if (pages.end == Pages::End::unsigned_rules) co_return Result<void>{};
  if (pages.end == Pages::End::behind) {
    // The list of people never goes to another device.
    auto offer = rules::whole_rules_message(held, pages.behind);
    // No message to offer is not a failure: the other device stays behind and the comparison ends
    // well.
    if (!offer) co_return Result<void>{};
    const proto::TrustRequest request = proto::trust_request::OfferVersions{
        proto::RulesVersions{offer->headers, offer->document, offer->directory, offer->seals}};
    auto answer = co_await ask_on_connection(conn, request);
    // Only a question that failed counts; whatever kind of answer arrives is ignored.
    if (!answer) co_return fail(std::move(answer).error());
    co_return Result<void>{};
  }
  if (pages.received.headers.empty()) co_return Result<void>{};
  const rules::NextVersion received{pages.received.headers, pages.received.last.document,
                                    pages.received.last.directory, pages.received.seals};
  auto taken = rules::keeper_apply_proposed_version(keeper, received);
  if (!taken) {
    // This refusal says where the version must come from, not that the two devices disagree, so it
    // is returned without setting the keeper's status. Other refusals are noted there before they
    // are returned.
    if (taken.error().text() == only_from_control_text) co_return fail(only_from_control());
    rules::keeper_set_status(keeper, "another device has other rules: " + taken.error().text());
    co_return fail(std::move(taken).error());
  }
  // False means the call succeeded without taking anything new, so nothing is logged.
  if (*taken) compare_log().info("{} had newer rules than version {}", crypto::to_hex(device), held.newest_number());
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> compare_rules_with_device(const RulesClient& client, rules::Keeper& keeper,
                                             const proto::Bytes32& device) {
  auto connecting = client.endpoint->connect(device, std::string(trust_protocol_name));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  const std::optional<crypto::PqKeyId> recorded = rules::recorded_pq_key(client.endpoint->id(), device);
  auto proving = p2p::exchange_pq_proof(client.endpoint->secret_key(), *conn, recorded);
  // Must succeed before any rules are exchanged. It also runs when this device holds no rules, in
  // which case the proof is all that gets checked.
  if (auto proved = co_await std::move(proving); !proved) co_return fail(std::move(proved).error());
  auto held = rules::keeper_rules(keeper);
  if (!held) co_return Result<void>{};
  auto asking = ask_pages(**conn, keeper, held->newest_number());
  auto pages = co_await std::move(asking);
  if (!pages) co_return fail(std::move(pages).error());
  auto settling = settle(**conn, keeper, *held, *pages, device);
  auto settled = co_await std::move(settling);
  (*conn)->close(0, "done");
  co_return settled;
}

// The local keeper pointer holds the keeper for the whole comparison, which only borrows it.
Task<Result<void>> check_pq_proof(const RulesClient& client, proto::Bytes32 network, proto::Bytes32 device) {
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  co_return co_await compare_rules_with_device(client, *keeper, device);
}

}  // namespace quorvel::mesh::trust
