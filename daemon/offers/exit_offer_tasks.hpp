#pragma once
// The running daemon's side of the exit offer. Two tasks:
//
//   watcher   checks every 2 seconds whether exit_offer is there (a regular
//             file) and publishes the truth when it changed
//   sync      sends it with OfferExit on quorvel/subnet/1 when it changes
//             and again every hour, and keeps the answer in exit_known (the
//             control plane has the offer) or exit_refused (an admin said
//             no); after the control plane heard that nothing is offered
//             neither file is left
//
// A machine that never offered to be an exit sends nothing.

#include <filesystem>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "mesh/control/trust_client.hpp"

namespace quorvel::daemon {

using ExitOffered = Watch<bool>;

// Stores the value and wakes its readers when it differs; true then.
bool publish_exit_offer(ExitOffered& offered, bool now);

Task<void> watch_exit_offer(std::filesystem::path state_dir, ExitOffered offered, Clock& clock);
// Ends when the watcher is gone.
Task<void> sync_exit_offer(mesh::RulesClient client, std::filesystem::path state_dir, ExitOffered::Reader offered,
                           Clock& clock);

// Starts both tasks in `tasks`, the value first read from the state
// folder; the value, for the rules of who may leave through this machine.
ExitOffered start_exit_offer(const std::filesystem::path& state_dir, const mesh::RulesClient& client, TaskGroup& tasks,
                             Clock& clock = real_clock());

}  // namespace quorvel::daemon
