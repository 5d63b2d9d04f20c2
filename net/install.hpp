#pragma once
// Setting up the network service of a machine (`install`, `update`, and the
// helper service's set-up request): whose it is, the two programs in a place
// only root can change, the service account `quorvel`, the network service's
// state folder, and two systemd units:
//
//   /etc/systemd/system/quorvel-net.service       `quorvel-net run`, as root
//   /etc/systemd/system/quorvel-network.service   `quorvel-network`, as quorvel
//
// Records in /var/lib/quorvel-net: `owner` (who may turn it on and off, an
// --allow of both units) and `member-of` (whose network it is a member of:
// when that person changes, the network service's state goes).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::net {

inline constexpr std::string_view service_account = "quorvel";
inline constexpr std::string_view units_folder = "/etc/systemd/system";
inline constexpr std::string_view net_unit_file = "/etc/systemd/system/quorvel-net.service";
inline constexpr std::string_view network_unit_file = "/etc/systemd/system/quorvel-network.service";
inline constexpr std::string_view helper_unit_file = "/etc/systemd/system/quorvel-helper.service";
inline constexpr std::string_view net_state_folder = "/var/lib/quorvel-net";
inline constexpr std::string_view network_state_folder = "/var/lib/quorvel-network";
inline constexpr std::string_view helper_state_folder = "/var/lib/quorvel-helper";
inline constexpr std::string_view first_program_folder = "/usr/local/libexec/quorvel";
inline constexpr std::string_view second_program_folder = "/opt/quorvel/libexec";

struct ProgramPaths {
  std::filesystem::path net;
  std::filesystem::path network;
};

// Sets the network service up; gives the message to print.
Result<std::string> install_network_service(const std::optional<std::string>& owner);
// The helper's set-up request for the person with this user number.
Result<void> check_owner(const std::string& caller);
bool network_service_set_up();
Result<ProgramPaths> locate_programs();
Result<void> write_service_units(const ProgramPaths& programs, const std::optional<std::string>& owner);
Result<bool> is_administrator(const std::string& user);
std::optional<std::string> invoking_user();

// A record of /var/lib/quorvel-net, trimmed; none when it cannot be read.
std::optional<std::string> read_record(std::string_view name);
// A path as a unit file quotes it.
std::string unit_quoted(const std::filesystem::path& path);
// The text is an unsigned 32-bit decimal number (an optional "+").
bool is_user_number(std::string_view text);
// The same as an error: "{text} is not the ID of a user".
Result<void> check_user_number(const std::string& text);

// The two units' texts, as written.
std::string net_unit_text(const ProgramPaths& programs, std::uint32_t account, const std::optional<std::string>& owner);
std::string network_unit_text(const ProgramPaths& programs, const std::optional<std::string>& owner);

}  // namespace quorvel::net
