/*
 * Offers the control plane what it lacks and records the outcome in the keeper's status. The rules
 * are read once as a snapshot, so the message, the comparison and the status text agree on one
 * newest version even if the keeper moves on during the wait.
 */
#include "mesh/rules/keeper_sync.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "mesh/rules/messages.hpp"

namespace quorvel::mesh::rules {

Task<Result<void>> push_missing_versions(std::shared_ptr<Keeper> keeper, std::uint64_t control_number, AskTrust ask) {
  const std::shared_ptr<const CheckedRules> rules = keeper_rules(*keeper);
  if (!rules) co_return fail("the control plane only has older rules than this device's ticket");
  const std::uint64_t newest = rules->newest_number();
  const Logger log = log_for(trust_client_log_target);

  if (auto missing = rules_message_since(*rules, Since::after, control_number, std::nullopt)) {
    proto::TrustRequest request{proto::trust_request::Propose{
        proto::RulesVersions{std::move(missing->headers), std::move(missing->document), std::move(missing->directory),
                             std::move(missing->seals)}}};
    auto answer = co_await ask(std::move(request));
    if (!answer) {
      log.debug("the control plane does not take what it lacks: {}", answer.error().text());
    } else {
      // Behind counts as success too once its number reaches ours: with newest 9, Behind 9 clears
      // the status and Behind 8 does not.
      const auto* behind = std::get_if<proto::trust_answer::Behind>(&*answer);
      if (std::holds_alternative<proto::trust_answer::Done>(*answer) || (behind && behind->number >= newest)) {
        log.warn("the control plane only had version {} of the rules and got version {}", control_number, newest);
        keeper_set_status(*keeper, std::nullopt);
        co_return Result<void>{};
      }
    }
  }
  // A failed request, another answer or no connecting versions all end here; the call still
  // succeeds, and the status carries the news.
  keeper_set_status(*keeper, fmt::format("the control plane only has version {} of the rules, and this device knows "
                                         "version {}",
                                         control_number, newest));
  co_return Result<void>{};
}

}  // namespace quorvel::mesh::rules
