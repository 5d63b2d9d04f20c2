#pragma once
// The network service keeps its settings as files of its state folder, most
// of them empty markers whose presence is the setting:
//
//   off             the user turned the private network off
//   own-names       the network's own names are not answered
//   no-subnets      subnets off (wins over `subnets`)
//   subnets         subnets on
//   trust-https     the network's HTTPS authorities are trusted here
//   strict-subnets  strict subnets on
//   exit-on         an exit was turned on and quorvel-net has not yet confirmed the kill switch off
//   exit            two lines: "off", "any" or a machine's name; then "lan" or "no-lan"
//
// They are read once at start; each change writes its file first and only
// then publishes the new value, so a failed write changes nothing.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace quorvel::network {

inline constexpr std::string_view off_marker = "off";
inline constexpr std::string_view own_names_marker = "own-names";
inline constexpr std::string_view no_subnets_marker = "no-subnets";
inline constexpr std::string_view subnets_marker = "subnets";
inline constexpr std::string_view trust_https_marker = "trust-https";
inline constexpr std::string_view strict_subnets_marker = "strict-subnets";
inline constexpr std::string_view exit_on_marker = "exit-on";
inline constexpr std::string_view exit_file = "exit";

// Present when the file system has metadata for the path, whatever it is.
bool marker_present(const std::filesystem::path& dir, std::string_view name);
// Writes an empty file (on) or removes it (off; a missing file is fine).
// Fails with "writing {path}" and the cause.
Result<void> set_flag_file(const std::filesystem::path& dir, std::string_view name, bool on);

struct ExitOff {
  bool operator==(const ExitOff&) const = default;
};
struct ExitAny {
  bool operator==(const ExitAny&) const = default;
};
struct ExitMachine {
  std::string name;
  bool operator==(const ExitMachine&) const = default;
};
using ExitChoice = std::variant<ExitOff, ExitAny, ExitMachine>;

// "off", "any" or the machine's name.
std::string exit_choice_text(const ExitChoice& choice);
// "off"/"none", "any"/"auto", or one device name; else "{text} is not the
// name of a machine; write the name, `any`, or `off`" with the trimmed text.
Result<ExitChoice> parse_exit_choice(std::string_view text);

struct ExitSetting {
  ExitChoice choice = ExitOff{};
  // The local network stays reachable while an exit is used.
  bool lan = false;
  // The exit-on marker.
  bool exit_on = false;
  bool operator==(const ExitSetting&) const = default;
};

// Never fails: what cannot be read counts as off, no LAN.
ExitSetting load_exit_setting(const std::filesystem::path& dir);
// Writes `exit`, then sets exit-on when the setting is on or chooses an exit;
// an off setting leaves an existing exit-on where it is.
Result<void> save_exit_setting(const std::filesystem::path& dir, const ExitSetting& setting);

enum class SubnetChoice { off, on, not_chosen };

// The settings as the files hold them at start.
struct StoredSettings {
  bool off = false;
  bool own_names = true;
  SubnetChoice subnets = SubnetChoice::not_chosen;
  ExitSetting exit;
  bool trust_https = false;
  bool strict_subnets = false;
};
StoredSettings load_stored_settings(const std::filesystem::path& dir);

}  // namespace quorvel::network
