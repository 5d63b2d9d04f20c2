#pragma once
// The tray's menu as a pure function of the app's state: a status line,
// this device, the machines to open, the exit for internet traffic, three
// switches and the window's commands. The tray item (tray_item.hpp) serves
// it on the session bus; a choice comes back as a TrayAction.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/fleet/link_state.hpp"
#include "desktop/app/presence.hpp"

namespace quorvel::desktop {

inline constexpr std::size_t tray_machines_kept = 25;

namespace tray_entry {
struct Label {
  std::string text;
  bool operator==(const Label&) const = default;
};
struct Action {
  TrayAction action;
  std::string text;
  bool operator==(const Action&) const = default;
};
struct Check {
  TrayAction action;
  bool ticked = false;
  std::string text;
  bool operator==(const Check&) const = default;
};
struct Separator {
  bool operator==(const Separator&) const = default;
};
}  // namespace tray_entry

struct TraySubmenu;
using TrayEntry = std::variant<tray_entry::Label, tray_entry::Action, tray_entry::Check, tray_entry::Separator,
                               std::shared_ptr<const TraySubmenu>>;

struct TraySubmenu {
  std::string text;
  std::vector<TrayEntry> entries;
};

bool tray_entries_equal(const std::vector<TrayEntry>& a, const std::vector<TrayEntry>& b);

struct TrayMenu {
  // The tool tip: its first line is the title, the rest the description.
  std::string tip;
  std::vector<TrayEntry> entries;
  // The link is not connected: the icon is greyed.
  bool dimmed = true;
  bool operator==(const TrayMenu& other) const {
    return tip == other.tip && dimmed == other.dimmed && tray_entries_equal(entries, other.entries);
  }
};

struct TrayMachine {
  std::string name;
  proto::EndpointId id{};
  bool online = false;
  bool shell = false;  // this device may open a shell there
  bool operator==(const TrayMachine&) const = default;
};

struct ExitChoice {
  std::string key;
  std::string label;
  bool operator==(const ExitChoice&) const = default;
};

struct TrayInput {
  std::vector<TrayMachine> machines;
  std::vector<std::pair<proto::EndpointId, std::string>> saved;
  std::vector<ExitChoice> exits;
  std::string chosen_exit;
  bool autostart = false;
  bool notify = false;
  // 0 or 1: keep_running; 2: not offered (no usable tray).
  std::uint8_t keep_running = 0;
  bool operator==(const TrayInput&) const = default;
};

TrayMenu build_tray_menu(const LinkSnapshot& link, const TrayInput& input);

// "Directly (no exit)", "Any exit that is there" when one offers, each
// offering machine, and the current choice marked when it is not allowed now.
std::vector<ExitChoice> exit_choices(const std::string& current, const std::vector<std::string>& offering);

}  // namespace quorvel::desktop
