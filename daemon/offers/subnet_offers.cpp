/*
 * Keeps the offered and the refused networks as list files and tells what became of each offer.
 * offer_subnet and withdraw_subnet read the whole list, change it in memory and write it back; the
 * running daemon learns of the change from the file. subnet_offer_states compares the offers with
 * the signed rules and the refused list.
 */
#include "daemon/offers/subnet_offers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/list_file.hpp"
#include "base/text.hpp"
#include "daemon/machine_rules.hpp"
#include "daemon/offers/offer_sync.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<proto::Subnet>& list, const proto::Subnet& subnet) {
  return std::find(list.begin(), list.end(), subnet) != list.end();
}

// The networks whose approval in the rules names this machine, outside the
// network's own private ranges; none for a device that is no machine.
std::vector<proto::Subnet> approved_subnets(const MachineRules& machine) {
  std::vector<proto::Subnet> out;
  const mesh::rules::Member* self = own_member(machine);
  // own_member also gives null when there are no signed rules, so this test guards the uses of
  // machine.rules below.
  if (!self || self->place != proto::Place::Machine) return out;
  // An approval that overlaps the network's own ranges is left out, so subnet_offer_states does
  // not call that offer approved.
  for (const auto& approval : machine.rules->document.subnets.approved)
    if (approval.machine == self->id && !proto::overlaps_own_ranges(approval.subnet, machine.rules->document.ranges))
      out.push_back(approval.subnet);
  return out;
}

}  // namespace

Result<std::vector<proto::Subnet>> read_subnet_list(const fs::path& state_dir, std::string_view name) {
  const fs::path path = state_dir / name;
  auto lines = read_list_file(path);
  if (!lines) return fail(std::move(lines).error());
  std::vector<proto::Subnet> out;
  for (const auto& line : *lines) {
    auto subnet = proto::Subnet::parse(line);
    // Failing here also stops offer_subnet and withdraw_subnet, which would otherwise write back a
    // list without the lines that did not parse.
    if (!subnet) return fail(std::move(subnet).error().context("in " + path.string()));
    // A repeated network thus takes only one place under the limit in offer_subnet.
    if (!contains(out, *subnet)) out.push_back(*subnet);
  }
  return out;
}

Result<void> write_subnet_list(const fs::path& state_dir, std::string_view name, std::string_view header,
                               const std::vector<proto::Subnet>& subnets) {
  std::vector<std::string> entries;
  for (const auto& subnet : subnets) entries.push_back(fmt::format("{}/{}", subnet.address.to_string(), subnet.length));
  // A named string, because the span below points at it during the write.
  const std::string head(header);
  const fs::path path = state_dir / name;
  return with_context(write_list_file(path, std::span(&head, 1), entries), "writing " + path.string());
}

Result<bool> offer_subnet(const fs::path& state_dir, const proto::Subnet& subnet) {
  QV_TRY(proto::subnet_offer_problem(subnet));
  auto offered = QV_TRY(read_subnet_list(state_dir, subnet_offers_file));
  // Tested before the limit: with 32 networks offered, offering one of them again gives false and
  // not an error.
  if (contains(offered, subnet)) return false;
  if (offered.size() >= max_subnet_offers)
    return fail(fmt::format("a machine can offer at most {} networks", max_subnet_offers));
  offered.push_back(subnet);
  QV_TRY(write_subnet_list(state_dir, subnet_offers_file, subnet_offers_header, offered));
  return true;
}

Result<bool> withdraw_subnet(const fs::path& state_dir, const proto::Subnet& subnet) {
  auto offered = QV_TRY(read_subnet_list(state_dir, subnet_offers_file));
  const auto before = offered.size();
  std::erase(offered, subnet);
  // Nothing was erased, so the file is left as it is.
  if (offered.size() == before) return false;
  QV_TRY(write_subnet_list(state_dir, subnet_offers_file, subnet_offers_header, offered));
  return true;
}

std::optional<std::vector<proto::Subnet>> read_refused_subnets(const fs::path& state_dir) {
  if (!offer_file_there(state_dir / subnet_refused_file)) return std::nullopt;
  auto refused = read_subnet_list(state_dir, subnet_refused_file);
  // The file's presence alone shows that the control plane was told, so an unreadable one makes
  // offers wait for an admin rather than count as not sent.
  return refused ? std::move(*refused) : std::vector<proto::Subnet>{};
}

Result<std::vector<std::pair<proto::Subnet, std::string>>> subnet_offer_states(
    const fs::path& state_dir, const std::vector<proto::Subnet>& offered) {
  std::vector<std::pair<proto::Subnet, std::string>> out;
  const auto all = [&](std::string_view text) {
    for (const auto& subnet : offered) out.emplace_back(subnet, std::string(text));
    return out;
  };
  auto machine = QV_TRY(read_machine_rules(state_dir));
  if (!machine) return all("not in use: this machine is in no network");
  if (!machine->rules) return all("not in use: the rules of the network are not signed (an admin can turn that on)");
  const auto approved = approved_subnets(*machine);
  const auto refused = read_refused_subnets(state_dir);
  for (const auto& subnet : offered) {
    std::string state;
    // The signed rules come first: an approved network is shown as approved even while the refused
    // file from an earlier answer still lists it.
    if (contains(approved, subnet)) state = "approved";
    else if (!refused) state = "not sent yet: is the agent running, and the control plane there?";
    else if (contains(*refused, subnet)) state = "an admin said no";
    else state = "waits for an admin";
    out.emplace_back(subnet, std::move(state));
  }
  return out;
}

}  // namespace quorvel::daemon
