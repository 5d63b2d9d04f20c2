#pragma once
// The handlers of the questions of quorvel/trust/1 (every request but the
// watch). Each gives its answer or the refusal sent as `Refused`; each takes
// the store's lock itself, around its store work only, and logs, audits and
// announces after letting it go. Chain checks run before the lock is taken.

#include <cstdint>
#include <optional>

#include "control/signed/caller.hpp"
#include "control/signed/trust_codec.hpp"

namespace quorvel::signed_rules {

// `Get` with the store held: the answer for the caller, shaped by what it may see.
Reply serve_get(const ControlServer& server, store::LockedStore& store, const Caller& caller,
                std::optional<std::uint64_t> since);
// The same, from the network's signed rules as already loaded.
Reply answer_get(store::LockedStore& store, const Caller& caller, const std::optional<store::Known>& loaded,
                 std::optional<std::uint64_t> since);
Reply serve_new_ticket(const ControlServer& server, const Caller& caller);
Reply serve_propose(const ControlServer& server, const Caller& caller, const Versions& versions);
Reply serve_claim(const ControlServer& server, const Caller& caller, const proto::Claim& claim);
Reply serve_refuse(const ControlServer& server, const Caller& caller, const Bytes32& waiting);
Reply serve_bind_pq(const ControlServer& server, const Caller& caller, const proto::Binding& binding);
Reply serve_recover(const ControlServer& server, const Caller& caller, std::optional<std::uint64_t> since,
                    const proto::ByteString& signature);
// The message a recovery-code proof signs.
proto::ByteString recovery_message(const Bytes32& device);

Reply serve_restore(const ControlServer& server, const Caller& caller, const Versions& versions);

}  // namespace quorvel::signed_rules
