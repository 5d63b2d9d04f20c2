#pragma once
// The running daemon's side of the subnet offers. Two tasks:
//
//   watcher   reads subnet_offers every 2 seconds and publishes the list
//             when it changed (an unreadable file offers nothing)
//   sync      sends the published list with Offer on quorvel/subnet/1
//             when it changes and again every hour, and keeps the answer,
//             the offered networks an admin refused, in subnet_refused
//
// subnet_refused also records that the control plane has this machine's
// current offers: it is written after every accepted Offer while something
// is offered (only its comment line when nothing was refused) and removed
// once the control plane has heard that nothing is offered. A machine that
// never offered anything sends nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/address.hpp"

namespace quorvel::daemon {

using OfferedSubnets = Watch<std::vector<proto::Subnet>>;

// Replaces the list and wakes its readers when it differs; true then.
bool publish_subnet_offers(OfferedSubnets& offered, std::vector<proto::Subnet> subnets);

// `last_error` is the text already logged about the file, if any.
Task<void> watch_subnet_offers(std::filesystem::path state_dir, OfferedSubnets offered,
                               std::optional<std::string> last_error, Clock& clock);
// Ends when the watcher is gone.
Task<void> sync_subnet_offers(mesh::RulesClient client, std::filesystem::path state_dir, OfferedSubnets::Reader offered,
                              Clock& clock);

// Reads subnet_offers and starts both tasks in `tasks`; the list, for the
// rules of what this machine forwards.
OfferedSubnets load_subnet_offers(const std::filesystem::path& state_dir, const mesh::RulesClient& client,
                                  TaskGroup& tasks, Clock& clock = real_clock());

}  // namespace quorvel::daemon
