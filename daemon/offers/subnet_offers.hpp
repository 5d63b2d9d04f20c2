#pragma once
// The networks behind this machine that its administrator offers to the
// private network, and what became of each offer:
//
//   subnet_offers    "# Networks that Quorvel may make reachable through this machine, if an admin approves them."
//                    then one network a line ("192.168.1.0/24"); at most 32 through offer_subnet
//   subnet_refused   "# An admin said no to these." then the refused networks; written by the
//                    running daemon once the control plane has heard the offers
//
// A line that is not a network makes the whole file unreadable ("in {path}:
// ..."); a network given twice reads once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proto/address.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view subnet_offers_file = "subnet_offers";
inline constexpr std::string_view subnet_refused_file = "subnet_refused";
inline constexpr std::string_view subnet_offers_header =
    "Networks that Quorvel may make reachable through this machine, if an admin approves them.";
inline constexpr std::string_view subnet_refused_header = "An admin said no to these.";
inline constexpr std::size_t max_subnet_offers = 32;

// The file's networks in order of first appearance; a missing file is empty.
Result<std::vector<proto::Subnet>> read_subnet_list(const std::filesystem::path& state_dir, std::string_view name);
Result<void> write_subnet_list(const std::filesystem::path& state_dir, std::string_view name, std::string_view header,
                               const std::vector<proto::Subnet>& subnets);

// True when added, false when it was offered already. Refuses what cannot be
// offered ("{} cannot be offered: {why}") and a 33rd network.
Result<bool> offer_subnet(const std::filesystem::path& state_dir, const proto::Subnet& subnet);
// True when it was offered (and is withdrawn now).
Result<bool> withdraw_subnet(const std::filesystem::path& state_dir, const proto::Subnet& subnet);
// None until the running daemon has told the control plane; an unreadable
// file is an empty list.
std::optional<std::vector<proto::Subnet>> read_refused_subnets(const std::filesystem::path& state_dir);

// Each offered network with what became of it: "approved", "waits for an
// admin", "an admin said no", "not sent yet: ...", or why none can be in use.
// Reads the membership and the signed rules; creates nothing.
Result<std::vector<std::pair<proto::Subnet, std::string>>> subnet_offer_states(
    const std::filesystem::path& state_dir, const std::vector<proto::Subnet>& offered);

}  // namespace quorvel::daemon
