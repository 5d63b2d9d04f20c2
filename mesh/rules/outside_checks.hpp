#pragma once
// Checks of the rules document that belong to neighbouring parts of the
// system: the canonical form of the DNS settings, the list of what machines
// serve over HTTPS, and the run-as policy, whose encoding the document does
// not look into. The program installs the real ones once at start-up, before
// any rules are read; until then the defaults accept what they are given
// (DNS settings as they are, any serving list, a run-as part that binds no
// machine), so that the rules code works on its own.

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/document.hpp"

namespace quorvel::mesh::rules {

struct OutsideChecks {
  // The settings in their canonical form, or the sentence that refuses them.
  std::function<Result<proto::dns::DnsSettings>(const proto::dns::DnsSettings&)> dns_settings;
  std::function<Result<void>(std::span<const Chosen>)> serve_targets;
  // The machines that the run-as part binds accounts to, or none when the
  // part does not read.
  std::function<std::optional<std::vector<Bytes32>>(std::span<const std::uint8_t>)> run_as_machines;
  // The run-as part without the entries bound to these machines, or none
  // when it does not read (its bytes then stay as they are).
  std::function<std::optional<ByteString>(std::span<const std::uint8_t>, std::span<const Bytes32>)> run_as_without;
};

// Not thread-safe against readers: call before the first rules are read.
void set_outside_checks(OutsideChecks checks);
const OutsideChecks& outside_checks();

}  // namespace quorvel::mesh::rules
