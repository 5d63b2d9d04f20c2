/*
 * Holds one process-wide set of replaceable check functions, created with defaults on first use.
 * The defaults let everything through: settings and bytes come back unchanged, targets are
 * accepted and no machines are named.
 */
#include "mesh/rules/outside_checks.hpp"

namespace quorvel::mesh::rules {

namespace {

OutsideChecks defaults() {
  OutsideChecks c;
  c.dns_settings = [](const proto::dns::DnsSettings& s) -> Result<proto::dns::DnsSettings> { return s; };
  c.serve_targets = [](std::span<const Chosen>) -> Result<void> { return {}; };
  c.run_as_machines = [](std::span<const std::uint8_t>) -> std::optional<std::vector<Bytes32>> {
    return std::vector<Bytes32>{};
  };
  c.run_as_without = [](std::span<const std::uint8_t> bytes, std::span<const Bytes32>) -> std::optional<ByteString> {
    return ByteString(bytes.begin(), bytes.end());
  };
  return c;
}

OutsideChecks& current() {
  static OutsideChecks checks = defaults();
  return checks;
}

}  // namespace

// Gaps are filled from the defaults, so callers can call each function without testing it for
// empty. The swap takes no lock, so install the checks before other threads read them.
void set_outside_checks(OutsideChecks checks) {
  OutsideChecks d = defaults();
  if (!checks.dns_settings) checks.dns_settings = d.dns_settings;
  if (!checks.serve_targets) checks.serve_targets = d.serve_targets;
  if (!checks.run_as_machines) checks.run_as_machines = d.run_as_machines;
  if (!checks.run_as_without) checks.run_as_without = d.run_as_without;
  current() = std::move(checks);
}

const OutsideChecks& outside_checks() { return current(); }

}  // namespace quorvel::mesh::rules
