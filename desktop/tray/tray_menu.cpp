/*
 * Builds the whole tray menu as a plain value from a link snapshot and the tray's input, keeping
 * no state between calls. build_tray_menu settles the status line first, has machines_entries fill
 * the machines submenu and its title, then appends exits, switches and commands in the order they
 * appear. Every entry that can be chosen carries a TrayAction with what is needed to act on it.
 * exit_choices makes a list of the type the input's exits have, and tray_entries_equal compares
 * menus by content, because submenus are held through shared pointers.
 */
#include "desktop/tray/tray_menu.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/overload.hpp"

namespace quorvel::desktop {

namespace {

// A status without a case of its own falls to the last wording, so a new enumerator reads as "not
// in a network" until it gets a case here.
std::string status_word(LinkStatus status) {
  switch (status) {
    case LinkStatus::starting:
    case LinkStatus::browser:
    case LinkStatus::email_code:
      return "joining\u2026";
    case LinkStatus::connecting:
      return "connecting\u2026";
    case LinkStatus::connected:
      return "connected";
    case LinkStatus::reconnecting:
      return "reconnecting";
    default:
      return "not in a network";
  }
}

std::string capitalised(std::string text) {
  // Touches only ASCII lower-case letters, which stand 32 above their capitals: 'j' (106) becomes
  // 'J' (74). An empty text or one that starts with another byte comes back as it was.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// Besides returning the entries it writes `title` on every path, also when the list is empty.
std::vector<TrayEntry> machines_entries(const LinkSnapshot& link, const TrayInput& input, std::string& title) {
  const bool connected = link.state.status == LinkStatus::connected;
  std::vector<TrayMachine> machines = input.machines;
  // Online machines come first, then names in byte order. The sort is stable, so machines that tie
  // on both keep their order from the input.
  std::stable_sort(machines.begin(), machines.end(), [](const TrayMachine& a, const TrayMachine& b) {
    if (a.online != b.online) return a.online;
    return a.name < b.name;
  });
  std::vector<TrayEntry> entries;
  for (const auto& m : machines) {
    const TrayAction open{TrayKind::open_terminal, m.id, 0};
    if (connected && m.online) {
      if (m.shell)
        entries.push_back(tray_entry::Action{open, "\u25CF " + m.name});
      else
        entries.push_back(tray_entry::Label{"\u25CF " + m.name + " (no shell access)"});
    } else if (connected) {
      entries.push_back(tray_entry::Label{"\u25CB " + m.name + " (offline)"});
    } else if (m.shell) {
      // Without a connection the online flag is not shown, and a machine with shell access can
      // still be chosen.
      entries.push_back(tray_entry::Action{open, m.name});
    } else {
      entries.push_back(tray_entry::Label{m.name + " (no shell access)"});
    }
  }
  // The separator stands between two groups, so it is added only when both have something in them.
  if (!entries.empty() && !input.saved.empty()) entries.push_back(tray_entry::Separator{});
  for (const auto& [id, name] : input.saved)
    entries.push_back(tray_entry::Action{{TrayKind::open_terminal, id, 0}, name});
  // The limit counts entries, the separator included: 20 machines, a separator and 10 saved ones
  // make 31, of which the 20 machines, the separator and 4 saved ones stay. The two entries added
  // after the cut come on top of the limit.
  if (entries.size() > tray_machines_kept) {
    entries.resize(tray_machines_kept);
    entries.push_back(tray_entry::Separator{});
    entries.push_back(tray_entry::Action{{TrayKind::machines}, "Show all machines"});
  }
  if (connected && !input.machines.empty()) {
    // Counts over the whole input, not the cut list: with 40 machines of which 12 are online the
    // title says "12 of 40" although fewer are listed.
    const auto online = std::count_if(input.machines.begin(), input.machines.end(), [](auto& m) { return m.online; });
    title = fmt::format("Machines ({} of {} online)", online, input.machines.size());
  } else {
    title = "Machines";
  }
  return entries;
}

}  // namespace

bool tray_entries_equal(const std::vector<TrayEntry>& a, const std::vector<TrayEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Equal indexes mean both variants hold the same alternative, which the std::get below relies
    // on in order not to throw.
    if (a[i].index() != b[i].index()) return false;
    // The variant's own comparison would compare submenu pointers by address, and two menus built
    // one after the other would never be equal. The content is compared instead, which needs
    // pointers that are not null; build_tray_menu makes them with make_shared.
    if (auto* sa = std::get_if<std::shared_ptr<const TraySubmenu>>(&a[i])) {
      const auto& sb = std::get<std::shared_ptr<const TraySubmenu>>(b[i]);
      if ((*sa)->text != sb->text || !tray_entries_equal((*sa)->entries, sb->entries)) return false;
    } else if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

TrayMenu build_tray_menu(const LinkSnapshot& link, const TrayInput& input) {
  const auto status = link.state.status;
  const bool in_network =
      status == LinkStatus::connecting || status == LinkStatus::connected || status == LinkStatus::reconnecting;
  const std::string word = status_word(status);
  // A network named "home" gives "home: connected". Outside a network, or while its name is not
  // known, the word stands alone with a capital: "Not in a network".
  const std::string title = in_network && link.network_name ? *link.network_name + ": " + word : capitalised(word);

  TrayMenu menu;
  menu.entries.push_back(tray_entry::Label{title});
  if (in_network && link.my_name) menu.entries.push_back(tray_entry::Label{"This device: " + *link.my_name});
  menu.entries.push_back(tray_entry::Action{{TrayKind::copy_id}, "Copy this device\u2019s ID"});
  menu.entries.push_back(tray_entry::Separator{});
  std::string machines_title;
  // This call also fills machines_title, so it has to come before the submenu is put together.
  auto machines = machines_entries(link, input, machines_title);
  if (!machines.empty())
    menu.entries.push_back(std::make_shared<const TraySubmenu>(TraySubmenu{machines_title, std::move(machines)}));
  // One exit is no choice, so the submenu appears from two on.
  if (input.exits.size() >= 2) {
    TraySubmenu exits{"Internet through", {}};
    // The action carries the exit's position in one byte, so the loop ends after index 254. The
    // position has a meaning only against the same input.exits.
    for (std::size_t i = 0; i < input.exits.size() && i < 255; ++i)
      exits.entries.push_back(tray_entry::Check{{TrayKind::choose_exit, {}, static_cast<std::uint8_t>(i)},
                                                input.exits[i].key == input.chosen_exit, input.exits[i].label});
    menu.entries.push_back(std::make_shared<const TraySubmenu>(std::move(exits)));
  }
  menu.entries.push_back(tray_entry::Separator{});
  menu.entries.push_back(tray_entry::Check{{TrayKind::autostart}, input.autostart, "Start when I sign in"});
  if (input.keep_running != 2)
    menu.entries.push_back(tray_entry::Check{{TrayKind::keep_running}, input.keep_running == 1,
                                             "Keep running in the tray when the window is closed"});
  menu.entries.push_back(
      tray_entry::Check{{TrayKind::notify}, input.notify, "Notify me when a machine goes offline or comes back"});
  menu.entries.push_back(tray_entry::Separator{});
  menu.entries.push_back(tray_entry::Action{{TrayKind::show}, "Open Quorvel"});
  menu.entries.push_back(tray_entry::Action{{TrayKind::settings}, "Settings"});
  menu.entries.push_back(tray_entry::Action{{TrayKind::quit}, "Quit Quorvel"});
  menu.tip = "Quorvel\n" + title;
  // Connecting and reconnecting dim the icon too, although both count as in a network above.
  menu.dimmed = status != LinkStatus::connected;
  return menu;
}

std::vector<ExitChoice> exit_choices(const std::string& current, const std::vector<std::string>& offering) {
  std::vector<ExitChoice> out{{"off", "Directly (no exit)"}};
  if (!offering.empty()) out.push_back({"any", "Any exit that is there"});
  for (const auto& name : offering) out.push_back({name, name});
  // Checked after the others are in the list, so the current choice is never listed twice. With
  // "attic" chosen and only "office" offering, the list is off, any, office, and attic marked as
  // not allowed now.
  if (std::none_of(out.begin(), out.end(), [&](const ExitChoice& c) { return c.key == current; }))
    out.push_back({current, current + " (not allowed now)"});
  return out;
}

}  // namespace quorvel::desktop
