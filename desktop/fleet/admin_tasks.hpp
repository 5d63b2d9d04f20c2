#pragma once
// The standing work of an admin's app while it is linked to its network: it
// takes the post-quantum keys that devices announced into the signed rules,
// keeps this device's HTTPS authority and signs the certificates that
// machines ask for. On any other device each pass finds nothing to do. The
// loop never ends by itself and no failure stops it: it is dropped with the
// connection it belongs to, and the next connection starts a fresh one.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::desktop {

// A pass that signed something looks again soon: a machine that just got
// its certificate often has a second name waiting.
inline constexpr auto authority_after_signing = std::chrono::seconds(60);
inline constexpr auto authority_after_nothing = std::chrono::seconds(300);
// The loop wakes at the latest this often, and at once when the keeper changes.
inline constexpr auto admin_tasks_wake = std::chrono::seconds(60);

// When the next authority pass is due after one that ended at `now`: none
// (at the next wake) after a failure, else sooner when it signed.
std::optional<std::chrono::steady_clock::time_point> next_authority_pass(
    std::chrono::steady_clock::time_point now, std::optional<std::size_t> signed_count,
    std::optional<std::chrono::steady_clock::time_point> due);

// Whether a device of the rules announced a post-quantum key that the rules
// do not bind yet. Rules with a table of keys that holds this device: an
// announced key of a listed device without one. Rules without the table:
// whether the network wants post-quantum keys at all.
bool announced_keys_missing(mesh::rules::Keeper& keeper, const mesh::rules::CheckedRules& rules,
                            const mesh::rules::Bytes32& me);

// Takes the announced keys into a new signed version when this device signs
// the rules and one is missing; nothing to do is a success.
Task<Result<void>> record_announced_keys(const mesh::RulesClient& client, const mesh::rules::Bytes32& network,
                                         mesh::rules::Keeper& keeper);

Task<void> run_admin_tasks(mesh::RulesClient client, mesh::rules::Bytes32 network, std::filesystem::path state_dir,
                           std::shared_ptr<mesh::rules::Keeper> keeper);

}  // namespace quorvel::desktop
