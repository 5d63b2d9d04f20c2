#pragma once
// What every long-lived watch on quorvel/control/4 does between its cycles
// and with what the control plane tells it of the network: the randomised
// pause before the next try, the network's relays written back into
// control.toml, and this endpoint's own addresses as the watch reports them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// The longest pause between two tries of a watch that cannot reach the
// control plane: a device tries for as long as it runs, so it is back
// within this of the control plane answering again at a way it knows.
inline constexpr std::chrono::milliseconds retry_pause_bound{5000};

// The pause after the n-th failure in a row (n from 0): 0.25 s doubling to
// at most retry_pause_bound, times a random factor between 0.5 and 1 so that
// devices that lost the control plane together do not come back together.
std::chrono::milliseconds backoff_delay(std::uint32_t n);

// The pause after the n-th failure in a row (n from 0) where one device
// retries alone: 0.5 s doubling to at most 8 s, without a random factor.
std::chrono::milliseconds doubling_delay(std::uint32_t n);

// Replaces the relays (and, when given, the control plane's addresses and
// the fallback relays) of control.toml when the relays or the given fallback
// relays differ; whether the file changed. Without a control.toml nothing is
// written.
Result<bool> update_membership_relays(const std::filesystem::path& state_dir, const std::vector<std::string>& relays,
                                      const proto::DeviceAddrs& control_addrs,
                                      const std::optional<std::vector<std::string>>& fallback = std::nullopt);

}  // namespace quorvel::mesh
