/*
 * Runs the commands that create a network, show or change its domain, make a join key and approve
 * a device. They share one shape: open the store, hold its lock to the end, turn the name of an
 * existing network into its id, and put a change and its audit note into one transaction before
 * reporting success. The commands that make a key finish in one helper, which prints the ticket
 * and removes the key again if printing fails. Nothing is kept in memory between commands; the
 * store holds the state.
 */
#include "control/cli/network_commands.hpp"

#include <fmt/core.h>

#include "control/cli/domain_rename.hpp"
#include "control/cli/duration.hpp"
#include "control/cli/output.hpp"
#include "control/cli/tickets.hpp"
#include "control/services/dns_validation.hpp"
#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/network_setup.hpp"
#include "control/store/networks.hpp"
#include "control/store/trust.hpp"
#include "control/wire/dns_changes.hpp"

namespace quorvel::control {
namespace {

// Denying by default wins over the chosen policy. Otherwise the value is carried over by number,
// so the option's enumerators and the store's must keep the same numbers: reordering one alone
// would give new networks a different policy.
store::InitialPolicy initial_policy(const cmd::NetworkCreate& c) {
  if (c.deny_by_default) return store::InitialPolicy::DenyAll;
  return static_cast<store::InitialPolicy>(static_cast<int>(c.default_policy));
}

// Prints the ticket of a key just made. A key whose ticket could not be shown
// is taken back, with a note that says so: otherwise a failed command would
// leave a live key behind that nobody saw.
Result<void> hand_out_key(store::LockedStore& locked, const CommandContext& ctx, const std::string& network,
                          const store::MadeJoinKey& key, TicketAudience audience) {
  // The key is already in the store at this point, so a ticket that fails to print has to be
  // followed by a removal.
  auto printed = print_join_ticket(locked, ctx.control_id(), network, key.key, audience, key.expires_ms);
  if (printed) return {};
  const std::uint64_t now = command_now_ms();
  auto taken_back = store::as_result(store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    // Removal and note share a transaction, so that the audit trail does not tell of a removal
    // that failed.
    if (auto r = store::store_remove_join_key(locked, network, key.info.id, now); !r) return store::refuse(r.error());
    return store::record_control_note(
        locked, network, "took back a join key whose ticket could not be shown, with quorvel-control", now, ctx.key);
  }));
  // Here both the printing and the removal have failed. The message names the key's id, so that
  // the operator knows which key is still live.
  if (!taken_back)
    return fail(std::move(printed).error().context(fmt::format(
        "the ticket could not be shown, and the key {} is still live: {}", key.info.id, taken_back.error().text())));
  return fail(std::move(printed).error().context("the ticket could not be shown, so the key was taken back"));
}

}  // namespace

Result<void> run_network_create(const CommandContext& ctx, const cmd::NetworkCreate& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  store::NewNetwork spec;
  spec.name = c.name;
  spec.policy = initial_policy(c);
  // The domain passes the checks `network domain` applies to a new one.
  if (c.domain) {
    auto label = services::normalize_domain_label(*c.domain);
    if (!label) return fail(label.error());
    // These settings are made up only for the check and then dropped; the new network is given the
    // normalised label alone.
    proto::dns::DnsSettings settings;
    settings.domain = *label;
    if (auto checked = services::validate_dns_settings(std::move(settings)); !checked) return fail(checked.error());
    spec.domain = *label;
  }
  spec.admin_email = c.admin;
  // One transaction: a step that fails leaves no half-made network behind.
  const auto made = QV_TRY(store::as_result(store::store_set_up_network(locked, spec, ctx.key, command_now_ms())));
  QV_TRY(print_err(fmt::format("Created network {} (domain: {}.{}). Admin ticket for your first device:", c.name,
                               made.label, private_tld)));
  // A failed print takes back the join key only: the network made above stays in the store.
  return hand_out_key(locked, ctx, made.id, made.key, TicketAudience::OwnComputer);
}

// Without a new name this only prints the current domain, and does so before the check for signed
// rules, so reading works for networks with signed rules too. With one, it works out the renamed
// settings, has the differences put into sentences, and stores the settings with one note per
// sentence.
Result<void> run_network_domain(const CommandContext& ctx, const cmd::NetworkDomain& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, c.network)));
  const auto dns = QV_TRY(store::as_result(store::store_dns(locked, id)));
  const std::string label = wire::network_domain(dns.settings, c.network);
  if (!c.to) {
    QV_TRY(print_out(fmt::format("{}.{}", label, private_tld)));
    return {};
  }
  const auto trust = QV_TRY(store::as_result(store::store_load_trust(locked, id)));
  if (trust)
    return fail(fmt::format("the rules of {} are signed, so only its admins rename it: in the app, on its Names page",
                            c.network));
  auto renamed = rename_network_domain(dns.settings, label, *c.to, command_now_ms());
  if (!renamed) return fail(renamed.error());
  const auto sentences = wire::describe_dns_changes(dns.settings, *renamed);
  // No sentence means no difference: neither the settings nor the audit trail is touched, and the
  // command still succeeds.
  if (sentences.empty()) {
    QV_TRY(print_out(fmt::format("{} already has this domain", c.network)));
    return {};
  }
  // Taken once, so that all notes of one rename carry the same time.
  const std::uint64_t now = command_now_ms();
  // The settings and the notes that tell of them go in together.
  QV_TRY(store::as_result(store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    if (auto r = store::store_set_dns(locked, id, *renamed); !r) return r;
    for (const auto& sentence : sentences)
      if (auto r = store::record_control_note(locked, id, sentence + " (with quorvel-control)", now, ctx.key); !r)
        return r;
    return {};
  })));
  // The old label stands in when the renamed settings name no domain of their own.
  const std::string new_label = renamed->domain.value_or(label);
  QV_TRY(print_out(fmt::format("{} is {}.{} now; {}.{} keeps working for 30 days", c.network, new_label, private_tld,
                               label, private_tld)));
  QV_TRY(print_out("a running server tells devices with its next change of the network, or at once after a restart"));
  return {};
}

Result<void> run_key_create(const CommandContext& ctx, const cmd::KeyCreate& c) {
  // Read before the store is opened, so a lifetime that does not parse fails with nothing touched.
  const std::uint64_t lifetime = QV_TRY(parse_duration(c.ttl));
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, c.network)));
  store::JoinKeySpec spec;
  spec.kind = c.agent ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  spec.role = c.admin ? proto::Role::Admin : proto::Role::Member;
  spec.reusable = c.reusable;
  spec.lifetime_secs = lifetime;
  const char* kind = c.agent ? "machine" : c.admin ? "admin client" : "client";
  const std::uint64_t now = command_now_ms();
  // Declared outside the transaction because the lambda returns only success or a refusal. The key
  // is used further down only once the transaction has succeeded.
  store::MadeJoinKey key;
  // The key and its note together: a key nobody can account for is not made.
  auto made = store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    auto made = store::store_create_join_key(locked, id, spec, store::KeyMaker{}, now);
    if (!made) return store::refuse(made.error());
    key = std::move(*made);
    return store::record_control_note(locked, id, fmt::format("created a {} join key with quorvel-control", kind), now,
                                      ctx.key);
  });
  // Under signed rules the operator is often here because the network's
  // admins' devices are gone: say the way back that is left.
  if (!made && store::refused_for_signed_rules(made.error()))
    return fail(fmt::format("{}; where no admin's device is left, somebody signs in on another device by email or "
                            "with a ticket, and types the network's recovery code in the app under \"All admins' "
                            "devices are lost\"",
                            made.error().display()));
  // Every other refusal ends the command here with the store's own error, before a ticket is made
  // for the key.
  QV_TRY(store::as_result(std::move(made)));
  // Only machine keys depend on reuse: a reusable agent key gives ReusableMachines and a
  // single-use one Machines, while a client key gives OwnComputer even when it is reusable.
  const auto audience = !c.agent             ? TicketAudience::OwnComputer
                        : key.info.reusable ? TicketAudience::ReusableMachines
                                            : TicketAudience::Machines;
  return hand_out_key(locked, ctx, id, key, audience);
}

Result<void> run_approve(const CommandContext& ctx, const cmd::Approve& c) {
  auto db = QV_TRY(open_command_store(ctx));
  auto locked = db->lock();
  const std::string id = QV_TRY(store::as_result(store::store_network_id(locked, c.network)));
  const std::uint64_t now = command_now_ms();
  // Filled inside the transaction with the device's stored name, so the note and the printed
  // answer use that name and not the text the operator typed.
  std::string name;
  QV_TRY(store::as_result(store::store_transaction(locked, [&]() -> store::StoreResult<void> {
    auto device = store::store_approve_device(locked, id, c.device);
    if (!device) return store::refuse(device.error());
    name = device->device.name;
    return store::record_control_note(locked, id, fmt::format("approved device {} with quorvel-control", name), now,
                                      ctx.key);
  })));
  QV_TRY(print_out(fmt::format("approved {}; it applies when the device connects again, or within 10 minutes", name)));
  return {};
}

}  // namespace quorvel::control
