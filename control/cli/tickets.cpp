/*
 * Builds a join ticket from what the store holds and prints it with a hint on where to use it. The
 * relays and addresses come either from the network or from the server-wide settings, never from a
 * mix of both, and a sign-in key adds the newest version of the network's rules. Printing encodes
 * the finished record, writes it to standard output and sends the expiry, the hint and a possible
 * warning to standard error. The caller holds the store's lock throughout, and the first failing
 * step ends the work and is returned.
 */
#include "control/cli/tickets.hpp"

#include <fmt/core.h>

#include "control/cli/output.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/trust.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/rules/signatures.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::control {
namespace {

constexpr std::size_t max_direct_addrs = 4;
constexpr std::string_view unreachable_ticket_warning =
    "warning: this ticket names no way to reach the control plane: it has no relays, and this computer no address "
    "that other machines reach; give it relays with `quorvel-control relay set`";
constexpr std::string_view reusable_machine_ticket_note =
    "(then paste the ticket and press Ctrl-D: any number of machines can join with it, and on the command line "
    "every user of the machine could read it while the join runs)";

std::vector<std::string> without_keys(const std::vector<std::string>& relays) {
  std::vector<std::string> out;
  out.reserve(relays.size());
  for (const auto& r : relays) out.push_back(p2p::relay::split_relay_access_key(r).address);
  return out;
}

// A clock set before the epoch gives 0; cast to unsigned, its negative count would become a huge
// time and make each key look expired.
std::uint64_t wall_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

Result<proto::JoinTicket> make_join_ticket(store::LockedStore& store, const proto::EndpointId& control,
                                           const std::optional<std::string>& network, std::string key) {
  proto::JoinTicket ticket;
  ticket.control = control;
  bool own_relays = false;
  if (network) {
    auto own = QV_TRY(store::as_result(store::store_network_relays(store, *network)));
    // An empty list counts as having no relays of its own, and the server-wide settings apply.
    if (!own.relays.empty()) {
      ticket.relays = own.relays;
      ticket.control_addrs.relays = without_keys(own.relays);
      own_relays = true;
    }
  }
  if (!own_relays) {
    ticket.relays = QV_TRY(store::as_result(store::store_relays(store)));
    const proto::DeviceAddrs saved = QV_TRY(store::as_result(store::store_control_addrs(store)));
    if (!saved.relays.empty()) {
      ticket.control_addrs.relays = saved.relays;
    } else {
      // Direct addresses are taken in saved order and only when no relay address was saved, so
      // with six saved the last two are left out.
      for (std::size_t i = 0; i < saved.direct.size() && i < max_direct_addrs; ++i)
        ticket.control_addrs.direct.push_back(saved.direct[i]);
    }
    // Runs even when direct addresses were added, so the ticket then offers both ways. If there
    // are no server-wide relays, the list stays empty.
    if (ticket.control_addrs.relays.empty()) ticket.control_addrs.relays = without_keys(ticket.relays);
  }
  // Only a network's sign-in ticket carries its rules: a device that signs
  // in with it accepts only a chain that holds the version named here.
  if (network && key.size() >= 4 && key.rfind("qvl-", 0) == 0) {
    // A network without stored trust is no error: the ticket simply carries none.
    auto known = QV_TRY(store::as_result(store::store_load_trust(store, *network)));
    if (known) {
      proto::TicketTrust trust;
      trust.network = known->document.id;
      // Number and hash must come from the same newest version, since together they name the one a
      // device has to find in the chain.
      trust.number = known->newest_number();
      trust.head = mesh::rules::header_hash(known->newest().header);
      ticket.trust = trust;
    }
  }
  // Moved only here, because the prefix test above still reads the key.
  ticket.key = std::move(key);
  return ticket;
}

std::string expiry_text(std::optional<std::uint64_t> expires_ms, std::uint64_t now_ms) {
  if (!expires_ms) return "never expires";
  // An end already past counts as 0, as the unsigned subtraction would otherwise wrap to a huge
  // remainder.
  const std::uint64_t left = *expires_ms > now_ms ? *expires_ms - now_ms : 0;
  // To the nearest unit: the text is read a moment after the key was made,
  // and a key of 2h must not say 1h for the milliseconds in between.
  auto in = [left](std::uint64_t unit) { return left / unit + (left % unit >= unit / 2 ? 1 : 0); };
  // The limits test the rounded value, so no text says 60m or 48h: 3'599'000 ms rounds to 60
  // minutes, fails this test and becomes 1h. The order from small to large unit matters.
  if (in(60'000) < 60) return fmt::format("expires in {}m", in(60'000));
  if (in(3'600'000) < 48) return fmt::format("expires in {}h", in(3'600'000));
  return fmt::format("expires in {}d", in(86'400'000));
}

Result<void> print_join_ticket(store::LockedStore& store, const proto::EndpointId& control,
                               const std::optional<std::string>& network, std::string key, TicketAudience audience,
                               std::optional<std::uint64_t> expires_ms) {
  // Must be read before the key is moved into make_join_ticket below.
  const bool console = key == "console";
  const proto::JoinTicket ticket = QV_TRY(make_join_ticket(store, control, network, std::move(key)));
  const std::string text = mesh::encode_join_ticket(ticket);
  // The ticket goes out before the hints, alone on standard output, so a script can capture it.
  QV_TRY(print_out(text));
  switch (audience) {
    case TicketAudience::Machines:
      QV_TRY(print_err("(" + expiry_text(expires_ms, wall_now_ms()) + ")"));
      QV_TRY(print_err("On each machine:  quorveld join " + text));
      break;
    case TicketAudience::ReusableMachines:
      QV_TRY(print_err("(" + expiry_text(expires_ms, wall_now_ms()) + ")"));
      // The hint ends in "-" instead of the ticket, so that copying it does not put a reusable key
      // on a command line.
      QV_TRY(print_err("On each machine:  quorveld join -"));
      QV_TRY(print_err(std::string(reusable_machine_ticket_note)));
      break;
    case TicketAudience::OwnComputer:
      QV_TRY(print_err("(" + expiry_text(expires_ms, wall_now_ms()) + ")"));
      QV_TRY(print_err("On your computer:  paste it into the sign-in pane of the app (quorvel)"));
      break;
    // The only audience whose hint leaves out the expiry; expires_ms is not used here.
    case TicketAudience::SignIn:
      if (console) {
        QV_TRY(print_err("Give it to the website's console program when you start it"));
      } else {
        QV_TRY(print_err("Share it with your people. On each of their computers:  paste it into the sign-in pane of "
                         "the app (quorvel)"));
      }
      break;
  }
  // Only a warning: the ticket is already printed and the call still succeeds.
  if (ticket.relays.empty() && ticket.control_addrs.relays.empty() && ticket.control_addrs.direct.empty())
    QV_TRY(print_err(std::string(unreachable_ticket_warning)));
  return {};
}

}  // namespace quorvel::control
