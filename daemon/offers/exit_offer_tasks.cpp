/*
 * Follows the exit offer file and reports its coming and going to the control plane.
 * start_exit_offer reads the value once, then spawns a watcher that writes to the shared watch and
 * a sync task that reads from it. The answer is kept as an empty marker file, which also tells the
 * sync task, even after a restart, that a withdrawal is still to be sent.
 */
#include "daemon/offers/exit_offer_tasks.hpp"

#include <system_error>

#include "base/log.hpp"
#include "daemon/offers/exit_offer.hpp"
#include "daemon/offers/offer_sync.hpp"
#include "daemon/state_files.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/names/exits.hpp"
#include "proto/subnet_msg.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger l = log_for("quorveld::exits");
  return l;
}

// Whether an admin refused the offer, or why the control plane did not
// take it. A control plane older than exits fails the exchange itself.
Task<Result<bool>> offer(const mesh::RulesClient& client, bool offered) {
  const proto::SubnetRequest request = proto::subnet_request::OfferExit{offered};
  auto asking =
      mesh::ask_control_plane<proto::SubnetAnswer>(client, mesh::subnet_protocol_name, request, offer_ask_limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error().context(std::string(mesh::names::exits_unknown_text)));
  if (auto* known = std::get_if<proto::subnet_answer::ExitOffered>(&*answer)) co_return known->refused;
  if (auto* refused = std::get_if<proto::subnet_answer::Refused>(&*answer))
    co_return fail(mesh::control_refused(refused->error));
  co_return fail(mesh::names::unexpected_subnet_answer(*answer));
}

// The one answer file that says where a standing offer is.
void keep_exit_answer(const fs::path& state_dir, bool refused) {
  std::error_code ec;
  // The opposite marker goes first, so that an outdated answer does not stay behind if the write
  // below fails.
  fs::remove(state_dir / (refused ? "exit_known" : "exit_refused"), ec);
  const fs::path kept = state_dir / (refused ? "exit_refused" : "exit_known");
  if (auto wrote = write_state_file(kept, ""); !wrote) log().warn("{}", wrote.error().text());
}

}  // namespace

bool publish_exit_offer(ExitOffered& offered, bool now) {
  if (!offered.set_if_changed(now)) return false;
  log().info("whether this machine is an exit changed offered={}", now);
  return true;
}

Task<void> watch_exit_offer(fs::path state_dir, ExitOffered offered, Clock& clock) {
  const CloseOnExit<bool> closing{offered};
  for (;;) {
    // start_exit_offer has already read the file once, so the first look can wait a full interval.
    co_await clock.sleep(offer_check_interval);
    publish_exit_offer(offered, exit_offered(state_dir));
  }
}

Task<void> sync_exit_offer(mesh::RulesClient client, fs::path state_dir, ExitOffered::Reader offered, Clock& clock) {
  std::uint32_t failures = 0;
  for (;;) {
    // Fixed for the whole pass, so that the answer is filed under the value that was sent, even if
    // the watch changes during the request.
    const bool now = offered.get();
    Duration wait = offer_resend_interval;
    // Not offered, and the control plane heard so already.
    if (now || offer_file_there(state_dir / "exit_known") || offer_file_there(state_dir / "exit_refused")) {
      auto refused = co_await offer(client, now);
      if (refused) {
        failures = 0;
        if (now) {
          keep_exit_answer(state_dir, *refused);
        } else {
          // With both markers gone, later passes send nothing until there is an offer again.
          forget_exit_answers(state_dir);
        }
      } else {
        if (failures == 0)
          log().info("the control plane does not know yet whether this machine is an exit: {}", refused.error().text());
        // The count does not yet include this failure: the first one passes 0 and waits 0.5 s, the
        // second passes 1 and waits 1 s.
        wait = offer_retry_delay(failures);
        // Stops at the maximum, because wrapping to 0 would bring back the short waits and the log
        // line.
        if (failures != UINT32_MAX) ++failures;
      }
    }
    if (!co_await next_offer_pass<bool>(clock, wait, offered)) co_return;
  }
}

ExitOffered start_exit_offer(const fs::path& state_dir, const mesh::RulesClient& client, TaskGroup& tasks,
                             Clock& clock) {
  ExitOffered offered(exit_offered(state_dir));
  auto reader = offered.reader();
  tasks.spawn(watch_exit_offer(state_dir, offered, clock), "exit offer");
  tasks.spawn(sync_exit_offer(client, state_dir, std::move(reader), clock), "exit offer sync");
  return offered;
}

}  // namespace quorvel::daemon
