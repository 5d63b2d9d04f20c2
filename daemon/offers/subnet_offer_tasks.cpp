/*
 * Reads the offered networks from their file, follows its changes and reports them to the control
 * plane. load_subnet_offers fills the watch and starts the two tasks that share it: the watcher
 * publishes lists and the sync task sends them. The watcher's end closes the watch, which ends the
 * sync loop.
 */
#include "daemon/offers/subnet_offer_tasks.hpp"

#include <system_error>

#include "base/log.hpp"
#include "daemon/offers/offer_sync.hpp"
#include "daemon/offers/subnet_offers.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/names/subnets.hpp"
#include "proto/subnet_msg.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger l = log_for("quorveld::subnets");
  return l;
}

// The refused subnets of an accepted Offer, or why it was not accepted.
Task<Result<std::vector<proto::Subnet>>> offer(const mesh::RulesClient& client, std::vector<proto::Subnet> subnets) {
  const proto::SubnetRequest request = proto::subnet_request::Offer{std::move(subnets)};
  auto asking =
      mesh::ask_control_plane<proto::SubnetAnswer>(client, mesh::subnet_protocol_name, request, offer_ask_limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto* offered = std::get_if<proto::subnet_answer::Offered>(&*answer)) co_return std::move(offered->subnets);
  if (auto* refused = std::get_if<proto::subnet_answer::Refused>(&*answer))
    co_return fail(mesh::control_refused(refused->error));
  co_return fail(mesh::names::unexpected_subnet_answer(*answer));
}

}  // namespace

bool publish_subnet_offers(OfferedSubnets& offered, std::vector<proto::Subnet> subnets) {
  // Counted before the list is moved away below.
  const std::size_t networks = subnets.size();
  if (!offered.set_if_changed(std::move(subnets))) return false;
  log().info("what this machine offers changed networks={}", networks);
  return true;
}

Task<void> watch_subnet_offers(fs::path state_dir, OfferedSubnets offered, std::optional<std::string> last_error,
                               Clock& clock) {
  const CloseOnExit<std::vector<proto::Subnet>> closing{offered};
  for (;;) {
    co_await clock.sleep(offer_check_interval);
    auto read = read_subnet_list(state_dir, subnet_offers_file);
    if (read) {
      // Forgotten once the file reads well, so that the same fault is logged again if it comes
      // back.
      last_error.reset();
      publish_subnet_offers(offered, std::move(*read));
      continue;
    }
    std::string text = read.error().text();
    // A file that stays broken is logged once and not every 2 seconds, which would be 30 lines a
    // minute.
    if (text != last_error) log().warn("no network is offered: {}", text);
    last_error = std::move(text);
    // Offers that stood before the file broke are withdrawn by this, and are published again once
    // it reads.
    publish_subnet_offers(offered, {});
  }
}

Task<void> sync_subnet_offers(mesh::RulesClient client, fs::path state_dir, OfferedSubnets::Reader offered,
                              Clock& clock) {
  std::uint32_t failures = 0;
  const fs::path refused_path = state_dir / subnet_refused_file;
  for (;;) {
    // A copy, so that the list sent and the tests after the answer agree even if the watcher
    // publishes another one meanwhile.
    const std::vector<proto::Subnet> subnets = offered.get();
    Duration wait = offer_resend_interval;
    // Nothing offered now, and the control plane heard so already.
    if (!subnets.empty() || offer_file_there(refused_path)) {
      auto answer = co_await offer(client, subnets);
      if (answer) {
        failures = 0;
        if (!subnets.empty()) {
          // Written even when no network was refused: without the file, a later withdrawal would
          // not be sent and the offers would be shown as not sent yet.
          if (auto wrote = write_subnet_list(state_dir, subnet_refused_file, subnet_refused_header, *answer); !wrote)
            log().warn("{}", wrote.error().text());
        } else {
          std::error_code ec;
          // If the removal fails, the file stays and the next pass sends the empty list once more.
          fs::remove(refused_path, ec);
        }
      } else {
        if (failures == 0)
          log().info("the control plane does not know yet what this machine offers: {}", answer.error().text());
        // The tenth failure in a row arrives here with a count of 9 and is the first to wait 300
        // s.
        wait = offer_retry_delay(failures);
        if (failures != UINT32_MAX) ++failures;
      }
    }
    if (!co_await next_offer_pass<std::vector<proto::Subnet>>(clock, wait, offered)) co_return;
  }
}

OfferedSubnets load_subnet_offers(const fs::path& state_dir, const mesh::RulesClient& client, TaskGroup& tasks,
                                  Clock& clock) {
  std::vector<proto::Subnet> first;
  std::optional<std::string> logged;
  if (auto read = read_subnet_list(state_dir, subnet_offers_file)) {
    first = std::move(*read);
  } else {
    // Handed to the watcher, so that its first look does not log the same text again.
    logged = read.error().text();
    log().warn("no network is offered: {}", *logged);
  }
  OfferedSubnets offered(std::move(first));
  // The reader is taken before the watcher runs, so a change it publishes
  // is never missed.
  auto reader = offered.reader();
  tasks.spawn(watch_subnet_offers(state_dir, offered, std::move(logged), clock), "subnet offers");
  tasks.spawn(sync_subnet_offers(client, state_dir, std::move(reader), clock), "subnet offers sync");
  return offered;
}

}  // namespace quorvel::daemon
