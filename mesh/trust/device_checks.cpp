/*
 * Runs the rules comparison with other devices in the background, under a time limit.
 * schedule_device_check decides whether a device is due and spawns check_device_rules in the
 * group, which notes a failure with the keeper; a success leaves no note.
 */
#include "mesh/trust/device_checks.hpp"

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "mesh/question.hpp"
#include "mesh/trust/compare_rules.hpp"

namespace quorvel::mesh::trust {

Task<Result<proto::TrustAnswer>> ask_on_connection(StreamConnection& connection, const proto::TrustRequest& request) {
  constexpr QuestionForm form{"", "", max_check_answer_bytes};
  co_return co_await ask_question<proto::TrustAnswer>(connection, request, form);
}

// Takes its arguments by value because it runs on after the scheduling call has returned. The
// clock is only referred to and has to outlive the task.
Task<void> check_device_rules(RulesClient client, std::shared_ptr<rules::Keeper> keeper, proto::Bytes32 device,
                              RulesCheck check, Clock& clock) {
  const RulesClient own = client;
  const std::shared_ptr<rules::Keeper> held = keeper;
  const proto::Bytes32 key = device;
  const RulesCheck checking = check;
  // The check receives references to these locals, which live in this frame until the comparison
  // has ended or timed out.
  Task<Result<void>> comparing = checking(own, key);
  auto checked = co_await with_timeout(clock, device_check_limit, std::move(comparing));
  if (checked) co_return;
  const std::string reason =
      checked.error() == deadline_elapsed() ? std::string("no answer") : checked.error().text();
  log_for(trust_client_log_target).debug("{} did not compare rules: {}", crypto::to_hex(key), reason);
  // The check stays marked as done for this version: a device that fails
  // is not asked again at every connection, only once the rules move on.
  rules::keeper_note_check_failure(*held, key, reason);
}

// False when the device is this one, when the keeper wants no check of it, or when the group's
// spawn returns false. True says only that the check was started, not how it ended.
bool schedule_device_check(TaskGroup& group, const RulesClient& client, const proto::Bytes32& network,
                           const proto::Bytes32& device, RulesCheck check, Clock& clock) {
  const proto::Bytes32 self = client.endpoint->id();
  if (device == self) return false;
  auto keeper = rules::shared_keeper(self, network, std::nullopt);
  if (!rules::keeper_should_check_device(*keeper, device)) return false;
  return group.spawn(check_device_rules(client, std::move(keeper), device, std::move(check), clock), "device check");
}

bool schedule_device_check(TaskGroup& group, const RulesClient& client, const proto::Bytes32& network,
                           const proto::Bytes32& device) {
  const proto::Bytes32 net = network;
  // Not a coroutine itself: it calls check_pq_proof, which copies both keys, so the captured `net`
  // is not needed once the task exists.
  const RulesCheck check = [net](const RulesClient& c, proto::Bytes32 other) -> Task<Result<void>> {
    return check_pq_proof(c, net, other);
  };
  return schedule_device_check(group, client, network, device, check, real_clock());
}

}  // namespace quorvel::mesh::trust
