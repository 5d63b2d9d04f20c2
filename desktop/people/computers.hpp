#pragma once
// A computer on which a person uses Quorvel joins as several devices, each
// with its own key: the app, the network service and the command line. The
// People page shows them as one computer; these functions group a flat
// device list into computers and give the texts shown beside them.
// Machines (daemons) belong to no computer here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::desktop {

// The order is a computer's order of its devices.
enum class ProgramKind : std::uint8_t { app = 0, network_service = 1, command_line = 2 };

// None for a machine. A client that was never seen is a command line unless
// its host name says it is the network service.
std::optional<ProgramKind> program_kind(const proto::Device& device);
// The host name without the program's suffix, before its first dot (an IP
// address stays whole).
std::string computer_name(const proto::Device& device);
bool same_computer(const proto::Device& a, const proto::Device& b);

struct Computer {
  std::vector<const proto::Device*> devices;  // never empty; the main device first
  std::string name;
};

// Client devices only, in the order of their first device; one person's
// app, network service and command line of one computer go together.
std::vector<Computer> sort_computers(std::span<const proto::Device* const> devices);
// The same for a list the caller hands over (the devices of nobody).
std::vector<Computer> group_computers(std::vector<const proto::Device*> devices);
// The devices that belong to one of `people`.
std::vector<Computer> group_people_computers(std::span<const proto::Device> devices,
                                             std::span<const proto::User> people);

// "Private network", "Command line" or "App".
std::string app_kind_label(const proto::Device& device);
// "Online", "Last seen …", "Never connected".
std::string last_seen_text(const proto::Device& device, std::uint64_t now_ms);
// "Command line", "Online", "Last seen …", "Not seen online yet".
std::string device_presence_text(const proto::Device& device, std::uint64_t now_ms);
// What the device is to its computer, and its presence.
std::string device_role_text(const proto::Device& device, std::uint64_t now_ms);
// Online through one of its devices other than the command line.
bool computer_online(const Computer& computer);

struct ComputerStatus {
  std::string text;
  bool online = false;
  bool command_line = false;  // a lone command-line device: an icon for the dot
};
ComputerStatus computer_status(const Computer& computer, std::uint64_t now_ms);
// "Linux · App and command line".
std::string computer_subtitle(const Computer& computer);

}  // namespace quorvel::desktop
