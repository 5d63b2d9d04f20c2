#pragma once
// Admin changes through the signed rules. On a network with signed rules an
// admin's device makes the next version itself: it loads its rules, checks
// that it signs them, applies the change to a draft, signs the result and
// proposes it; when another admin's version got in first it catches up and
// repeats the whole change, at most 5 times. On a network without signed
// rules nothing is proposed, and each action sends its plain request on
// quorvel/control/4 instead. The two ways exclude each other.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mesh/control/admin_view.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

inline constexpr int max_edit_attempts = 5;

// The change applied to each attempt's fresh draft; it keeps its own value.
using DraftChange = std::function<Result<void>(rules::Draft&)>;

enum class Edited { not_signed, changed };

// changed also when the change changed nothing (no version proposed).
Task<Result<Edited>> edit_signed_rules(const RulesClient& client, const proto::Bytes32& network, DraftChange change);

// Actions of the pages (each: signed rules first, the plain request otherwise).
// "Tags of {} saved".
Task<Result<std::string>> set_machine_tags(const RulesClient& client, const proto::Bytes32& network,
                                           std::string machine, std::vector<std::string> add,
                                           std::vector<std::string> remove);
// "{} is now an admin" / "{} is now a member".
Task<Result<std::string>> set_person_role(const RulesClient& client, const proto::Bytes32& network, std::string email,
                                          std::string shown_name, proto::Role role);
// Post-quantum-only routing: the network's devices use only its own relays.
// Exists only in the signed rules. "Saved. Devices follow within moments".
Task<Result<std::string>> set_pq_only_routing(const RulesClient& client, const proto::Bytes32& network, bool on);
// "The key does not work any more".
Task<Result<std::string>> revoke_join_key(const RulesClient& client, const proto::Bytes32& network, std::string id);
// "{} removed", or "{} removed with {}" and the names of the devices that went.
Task<Result<std::string>> remove_person(const RulesClient& client, const proto::Bytes32& network, std::string email,
                                        std::string shown_name);

// The join ticket of an invitation just taken into the signed rules: the
// control server's ticket with the rules part of this device's newest rules
// and the join key of `secret`.
Task<Result<proto::JoinTicket>> ticket_trust(const RulesClient& client, const proto::Bytes32& network,
                                             const proto::Bytes32& secret);
// The join ticket's text for the person: an invitation of a person already
// here (`existing`), or the person and their invitation in one version.
Task<Result<std::string>> invite_person(const RulesClient& client, const proto::Bytes32& network, std::string email,
                                        std::string name, proto::Role role, std::uint64_t valid_secs,
                                        bool existing);

// "a", "a and b", "a, b and c".
std::string join_names(std::span<const std::string> names);

Task<Result<proto::Rule>> remove_access_rule(const RulesClient& client, const proto::Bytes32& network,
                                             std::uint64_t id);

}  // namespace quorvel::mesh
