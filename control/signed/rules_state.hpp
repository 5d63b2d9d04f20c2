#pragma once
// The answer that carries a network's versions after the one a device has:
// at most 5,000 headers read from the store, cut so that headers and their
// seals stay within 4 MiB (`more` says that versions follow), and the
// document (with the directory for those who may see the people) only when
// the answer reaches the newest version.

#include <cstdint>
#include <optional>
#include <string_view>

#include "control/signed/refusal.hpp"
#include "control/store/trust.hpp"

namespace quorvel::signed_rules {

inline constexpr std::uint64_t max_answer_headers = 5000;
inline constexpr std::uint64_t answer_budget_bytes = 4'194'304;

// State or Behind; the caller holds the store.
Reply build_rules_state(store::LockedStore& store, std::string_view network, const store::Known& known,
                        std::optional<std::uint64_t> since, bool with_directory);

}  // namespace quorvel::signed_rules
