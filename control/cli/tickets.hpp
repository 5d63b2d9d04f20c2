#pragma once
// The join tickets that one-shot commands print: the ticket alone on
// standard output, then on standard error where to use it.
//
//   Machines      (expires in 23h)
//                 On each machine:  quorveld join <ticket>
//   ReusableMachines
//                 (never expires)
//                 On each machine:  quorveld join -
//                 (paste the ticket, ...: why not on the command line)
//   OwnComputer   (expires in 7d)
//                 On your computer:  paste it into the sign-in pane of the app (quorvel)
//   SignIn        Share it with your people. On each of their computers:  paste it into the sign-in pane
//                 of the app (quorvel)
//                 or, for the key "console":  Give it to the website's console program when you start it
//
// The ticket names this control plane and how to reach it: a network's own
// relays when it has them, else the addresses the running server saved
// (control_addrs, first those of the port chosen when the registry was made)
// and the server-wide relays. A ticket that names no way at all says so on
// standard error: "warning: this ticket names no way to reach the control
// plane: ...".

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "control/store/store.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::control {

// A reusable key for machines is not shown on a command line: every user of
// the machine could read it there while the join runs (the process list) and
// join machines of their own with it for as long as it lives.
enum class TicketAudience { Machines, ReusableMachines, OwnComputer, SignIn };

// The ticket record as print_join_ticket fills it.
Result<proto::JoinTicket> make_join_ticket(store::LockedStore& store, const proto::EndpointId& control,
                                           const std::optional<std::string>& network, std::string key);

// "never expires", or "expires in {n}m" (under an hour), "{n}h" (under 48
// hours), "{n}d", rounded down, from `now_ms`.
std::string expiry_text(std::optional<std::uint64_t> expires_ms, std::uint64_t now_ms);

Result<void> print_join_ticket(store::LockedStore& store, const proto::EndpointId& control,
                               const std::optional<std::string>& network, std::string key, TicketAudience audience,
                               std::optional<std::uint64_t> expires_ms);

}  // namespace quorvel::control
