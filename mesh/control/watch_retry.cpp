/*
 * Computes the pauses between tries and writes changed relays back to the saved membership,
 * touching the disk only when something differs.
 */
#include "mesh/control/watch_retry.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "mesh/membership.hpp"

namespace quorvel::mesh {

std::chrono::milliseconds backoff_delay(std::uint32_t n) {
  std::uint16_t v = 0;
  double x = 1.0;
  // Without a working random source x stays 1.0, which gives the longest pause for this n.
  if (sodium_init() >= 0) {
    randombytes_buf(&v, sizeof v);
    x = static_cast<double>(v) / 65536.0;
  }
  const double base_ms = 250.0 * std::pow(2.0, std::min<std::uint32_t>(n, 8));
  const double capped = std::min(base_ms, static_cast<double>(retry_pause_bound.count()));
  // For n = 3 the base is 2000 ms, giving 1000 to 2000 ms; for n = 5 it is 8000 ms, capped to
  // 5000, giving 2500 to 5000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped * (0.5 + 0.5 * std::clamp(x, 0.0, 1.0))));
}

std::chrono::milliseconds doubling_delay(std::uint32_t n) {
  return std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(n, 4));
}

Result<bool> update_membership_relays(const std::filesystem::path& state_dir, const std::vector<std::string>& relays,
                                      const proto::DeviceAddrs& control_addrs,
                                      const std::optional<std::vector<std::string>>& fallback) {
  auto loaded = load_membership(state_dir);
  if (!loaded) return fail(std::move(loaded).error());
  if (!*loaded) return false;
  auto membership = **loaded;
  // Order counts in this comparison. Changed control addresses alone cause no write.
  if (membership.relays == relays && (!fallback || membership.fallback == *fallback)) return false;
  membership.relays = relays;
  if (fallback) membership.fallback = *fallback;
  // Empty addresses keep the saved ones, so the way to the control plane is not erased.
  if (!control_addrs.relays.empty() || !control_addrs.direct.empty()) membership.control_addrs = control_addrs;
  auto saved = save_membership(membership, state_dir);
  if (!saved) return fail(std::move(saved).error());
  return true;
}

}  // namespace quorvel::mesh
