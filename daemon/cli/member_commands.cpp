/*
 * Shows and changes this machine's identity, its membership of a network and whom it trusts,
 * working on the state directory each command is handed. Answers are printed as they are found and
 * failures go back as a Result, so an error can follow lines that already came out. When `id` or
 * `trust` asks, a machine without a network, a map or signed rules gets a shorter answer, not an
 * error. Names from the network are escaped where they are printed, not where they are looked up.
 */
#include "daemon/cli/member_commands.hpp"

#include <fmt/format.h>

#include "crypto/device_key.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/agent_logging.hpp"
#include "daemon/cli/output.hpp"
#include "daemon/machine_rules.hpp"
#include "mesh/network_map_cache.hpp"
#include "daemon/offers/exit_offer.hpp"
#include "daemon/run/run_as_state.hpp"
#include "daemon/state_files.hpp"
#include "mesh/https/trusted.hpp"
#include "mesh/membership.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

// A path that is not there counts as removed, and one that cannot be deleted does not stop the
// removals after it.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The name a device has in the rules, else the start of its id.
std::string device_word(const mesh::rules::CheckedRules& rules, const proto::Bytes32& id) {
  for (const auto& member : rules.document.devices)
    if (member.id == id) return member.name;
  // 12 hex digits are the first 6 of the id's 32 bytes.
  return crypto::to_hex(id).substr(0, 12);
}

// Rules with an empty name count like no rules, so the membership's own word stands in. The result
// is raw text: callers escape it before printing.
std::string network_word(const MachineRules& machine) {
  if (machine.rules && !machine.rules->document.name.empty()) return machine.rules->document.name;
  return machine.membership.network;
}

}  // namespace

Result<void> id_command(const fs::path& state_dir) {
  const auto key = QV_TRY(crypto::load_device_key(state_dir));
  const auto id = key.public_key();
  // Printed before the membership is read, so a damaged membership still leaves the id on standard
  // output, though the command then fails.
  print_out(crypto::format_endpoint_id(id));
  const auto membership = QV_TRY(mesh::load_membership(state_dir));
  if (!membership) return {};
  const auto control = QV_TRY(crypto::parse_endpoint_id(membership->control));
  // A member that holds no map yet has its id printed already, and that is enough for success.
  const auto map = mesh::read_network_map(state_dir, control);
  if (!map) return {};
  print_err(fmt::format("name  {}", escape_controls(proto::private_dns_name(*map, map->me))));
  if (map->me.v4) print_err(fmt::format("IPv4  {}", map->me.v4->to_string()));
  print_err(fmt::format("IPv6  {}", proto::private_ipv6(map->ranges, id).to_string()));
  return {};
}

Result<void> leave_command(const fs::path& state_dir) {
  // Whether there is a membership at all, also one that cannot be read.
  std::error_code ec;
  // Asked before anything is removed, since afterwards the answer would be no for every machine. A
  // symbolic link is not followed, so one that points nowhere still counts as a membership.
  const bool member = fs::exists(fs::symlink_status(mesh::membership_path(state_dir), ec));
  mesh::rules::forget_saved_rules(state_dir);
  // The one removal whose failure is reported; it ends the command with the files below still in
  // place, and a second `leave` clears them.
  QV_TRY(mesh::remove_membership(state_dir));
  // trusted_peers is not among these, which the closing message relies on.
  for (const std::string_view file : {std::string_view("control_peers"), std::string_view("control_ports"),
                                      std::string_view("network_map"), std::string_view("subnet_refused")})
    remove_quietly(state_dir / file);
  forget_run_as_record(state_dir);
  forget_exit_answers(state_dir);
  mesh::https::forget_https_state(state_dir);
  // What an earlier leave left behind is gone too, but nothing was left.
  if (!member) return fail("this machine is not in a network, so it has none to leave");
  print_out("left the network; only devices in trusted_peers can connect now (restart the agent to apply)");
  return {};
}

// An endpoint id is handled first and returns, so `reset` counts only without one.
Result<void> trust_command(const fs::path& state_dir, const std::optional<std::string>& endpoint, bool reset) {
  if (endpoint) {
    const auto id = QV_TRY(parse_state_endpoint_id(*endpoint));
    const bool added = QV_TRY(add_trusted_peer(state_dir, id));
    const std::string hex = crypto::format_endpoint_id(id);
    print_out(added ? fmt::format("trusted {}", hex) : fmt::format("{} was already trusted", hex));
    return {};
  }
  auto machine = QV_TRY(read_machine_rules(state_dir));
  if (reset) {
    if (!machine) {
      print_out("this machine is not in a network, so there are no rules to forget");
      return {};
    }
    // The name printed next comes from the copy in `machine`, read before the saved rules went.
    mesh::rules::forget_saved_rules(state_dir);
    print_out(fmt::format("this machine forgot the signed rules of {} and believes the next ones it hears of",
                          escape_controls(network_word(*machine))));
    return {};
  }

  const auto trusted = QV_TRY(read_trusted_peers(state_dir));
  std::vector<std::string> ids;
  for (const auto& id : trusted) ids.push_back(crypto::format_endpoint_id(id));
  print_out("trusted here without a control plane: " + (ids.empty() ? std::string("nobody") : join_texts(ids)));
  if (!machine) {
    print_out("this machine is in no network: nobody else decides about it");
    return {};
  }
  print_out(fmt::format("network: {}", escape_controls(network_word(*machine))));
  std::optional<std::string> problem;
  {
    // The keeper's state is read under its mutex and the text copied out, so the printing below
    // holds no lock. A load error hides a sync error.
    std::lock_guard lock(machine->keeper->state_mutex);
    const auto& state = machine->keeper->state;
    problem = state.load_error ? state.load_error : state.sync_error;
  }
  if (!machine->rules) {
    print_out("the network's rules are not signed: its control plane decides who may do what here");
  } else {
    const auto& rules = *machine->rules;
    const auto& header = rules.newest().header;
    print_out(fmt::format("the network's rules are signed (version {}): only its admins' devices change them",
                          header.number));
    std::vector<std::string> signers;
    for (const auto& id : header.signers) signers.push_back(escape_controls(device_word(rules, id)));
    print_out("signers: " + (signers.empty() ? std::string("none") : join_texts(signers)));
    print_out("fingerprint: " + mesh::rules::signers_fingerprint(header));
    print_out(header.recovery ? "recovery code: made; it can stand in for the admins' devices"
                              : "recovery code: none");
  }
  // Stands outside the branch above, so a network without signed rules shows its problem too.
  if (problem) print_out("problem: " + escape_controls(*problem));
  return {};
}

}  // namespace quorvel::daemon
