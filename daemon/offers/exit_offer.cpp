/*
 * Withdraws the exit offer, puts its state into words and clears the recorded answers. The state
 * is told from marker files in the state directory and from the signed rules. withdraw_exit
 * removes only the offer itself; an answer file that is left tells sync_exit_offer that the
 * control plane must still hear of the withdrawal.
 */
#include "daemon/offers/exit_offer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "daemon/machine_rules.hpp"
#include "daemon/offers/offer_sync.hpp"
#include "daemon/state_files.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

Result<void> withdraw_exit(const fs::path& state_dir) {
  const fs::path path = state_dir / "exit_offer";
  if (::remove(path.c_str()) == 0) return {};
  if (errno == ENOENT) return fail("this machine is not offered as an exit");
  return fail(Error::from_errno(errno, "removing the offer"));
}

Result<std::string> describe_exit_offer(const fs::path& state_dir) {
  if (!exit_offered(state_dir)) return std::string("this machine is not an exit: `quorveld exit offer` offers it");
  auto machine = QV_TRY(read_machine_rules(state_dir));
  if (!machine) return std::string("offered, and not in use: this machine is in no network");
  if (!machine->rules)
    return std::string("offered, and not in use: the rules of the network are not signed (an admin can turn that on)");
  const auto self = machine->key.public_key();
  const auto& approved = machine->rules->document.exits.approved;
  // An approval in the signed rules outweighs the marker files, which may date from an earlier
  // answer.
  if (std::any_of(approved.begin(), approved.end(), [&](const auto& a) { return a.machine == self; }))
    return std::string("offered and approved: devices that a rule names leave through it");
  // Refusal is tested first and wins if both markers are there, as after a failed removal in
  // keep_exit_answer.
  if (offer_file_there(state_dir / "exit_refused")) return std::string("offered, and an admin said no");
  if (offer_file_there(state_dir / "exit_known")) return std::string("offered, and waits for an admin");
  return std::string("offered, and not sent yet: is the agent running, and the control plane there?");
}

void forget_exit_answers(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / "exit_refused", ec);
  fs::remove(state_dir / "exit_known", ec);
}

}  // namespace quorvel::daemon
