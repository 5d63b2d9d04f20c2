#pragma once
// The network's HTTPS authorities that count, kept current for the packet
// path, which hands them to the privileged helper for the system's trust
// store while this computer trusts them:
//
//   watch_https_trust   whether the choice file https/trust exists in the
//                       state folder (`quorveld https trust` writes it from
//                       another process, so it is looked at every 2 s)
//   watch_https_names   the authority certificates of the newest signed
//                       rules that count (none while HTTPS is off in them
//                       or the keeper holds none), or none while the trust
//                       choice is off; recomputed on
//                       every change of the rules or of the choice, and its
//                       readers woken only when the list differs
//
// Each keeping task ends when a source it follows ends (its watch closed);
// the list then keeps its last value.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::daemon::https {

inline constexpr auto trust_choice_look_every = std::chrono::seconds(2);

// The certificates (DER) of the authorities, in the rules' order.
using HttpsNames = std::vector<std::vector<std::uint8_t>>;

// The authorities of the rules that count: those of admins' apps that are
// sound authorities of this network; none while HTTPS is off in the rules.
HttpsNames https_names(const mesh::rules::CheckedRules& rules);

// The trust choice of `state_dir`, kept by a task of `tasks`.
Watch<bool> watch_https_trust(TaskGroup& tasks, std::filesystem::path state_dir, Clock& clock = real_clock());

// The list, kept by a task of `tasks`; without a trust watch it
// follows the rules alone.
Watch<HttpsNames>::Reader watch_https_names(TaskGroup& tasks, std::shared_ptr<mesh::rules::Keeper> keeper,
                                            std::optional<Watch<bool>> trust);

}  // namespace quorvel::daemon::https
