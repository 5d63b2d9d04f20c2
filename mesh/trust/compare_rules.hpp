#pragma once
// Comparing rules with another device of the network on quorvel/trust/1,
// from the asking side, after both proved their post-quantum keys:
//
//   device -> other   Versions(after = this device's newest, N)
//   other -> device   State pages (more: ask again after the last header),
//                     Unsigned (nothing to compare), or Behind(M)
//   then, with newer versions: this device's keeper takes them (only
//   versions signed by the signers before them; a recovery version comes
//   from the control plane alone)
//   or, when the other is behind: OfferVersions(every version after M, when
//   they fit in 4 MiB, with the document and without the list of people);
//   whatever it answers is dropped
//   device            closes the connection with 0 "done"
//
// At most 1000 pages ("there are too many versions of the rules").

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/messages.hpp"

namespace quorvel::mesh::trust {

inline constexpr std::size_t max_compare_questions = 1000;

// The comparison with `device` (see the top of this file), which the
// endpoint must know how to reach.
Task<Result<void>> compare_rules_with_device(const RulesClient& client, rules::Keeper& keeper,
                                             const proto::Bytes32& device);

// The background check of another device: the comparison, with this
// device's keeper of the network. The keys are kept by the task: it may
// start after its caller's copies are gone.
Task<Result<void>> check_pq_proof(const RulesClient& client, proto::Bytes32 network, proto::Bytes32 device);

}  // namespace quorvel::mesh::trust
