#pragma once
// How long access lasts at most before a person signs in again on a
// device: 100 years (36,500 days). The app refuses more when it is typed,
// and the control plane when it is asked for; longer would pass what a
// device's expiry time in milliseconds can hold.

#include <cstdint>

namespace quorvel::proto {

inline constexpr std::uint64_t longest_device_age_secs = 36'500ull * 86'400;

}  // namespace quorvel::proto
