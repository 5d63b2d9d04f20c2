/*
 * Groups a flat list of devices into the computers people work at, and words their state for
 * display. `program_kind` and `computer_name` read the host name to tell what a client is and
 * which computer it runs on; `sort_computers` joins devices by both, and the two group functions
 * feed it. The texts and the online state build on `program_kind` too, so a change to its tests
 * moves grouping, order and wording together. Nothing is stored here: a Computer points at the
 * caller's devices, which must outlive it.
 */
#include "desktop/people/computers.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {

namespace {

bool never_seen(const proto::Device& d) { return !d.online && !d.last_seen_ms; }

// The error-code overload reports text that is no address through `ec` instead of throwing, so
// ordinary host names just give false.
bool is_ip_text(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  return !ec;
}

// Folds ASCII letters alone, so the result does not depend on the locale; all other bytes must be
// equal.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<ProgramKind> program_kind(const proto::Device& device) {
  if (device.kind != proto::DeviceKind::Client) return std::nullopt;
  const std::string_view host = device.info.hostname;
  // Tested before `never_seen`, so a network service that has not connected yet keeps its kind.
  if (host.ends_with("-network")) return ProgramKind::network_service;
  if (host.ends_with("-cli") || never_seen(device)) return ProgramKind::command_line;
  return ProgramKind::app;
}

std::string computer_name(const proto::Device& device) {
  std::string name = device.info.hostname;
  if (device.kind == proto::DeviceKind::Client) {
    if (name.ends_with("-network"))
      name.resize(name.size() - 8);
    else if (name.ends_with("-cli"))
      name.resize(name.size() - 4);
  }
  // The suffix must be gone by now: an IPv4 address with "-cli" behind it does not parse, and the
  // cut below would leave only its first number.
  if (is_ip_text(name)) return name;
  const auto dot = name.find('.');
  // "pc.lan" becomes "pc". A name that starts with a dot stays whole, as the cut would empty it.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

bool same_computer(const proto::Device& a, const proto::Device& b) {
  const auto name_a = computer_name(a);
  // Empty names match nothing, not even each other; otherwise nameless devices of one person with
  // equal system and architecture would merge.
  return !name_a.empty() && same_letters(name_a, computer_name(b)) && a.info.os == b.info.os &&
         a.info.arch == b.info.arch;
}

std::vector<Computer> sort_computers(std::span<const proto::Device* const> devices) {
  std::vector<std::vector<const proto::Device*>> groups;
  // The groups of each person, in the order they were made.
  std::map<std::string_view, std::vector<std::size_t>> of_user;
  for (const auto* d : devices) {
    if (d->kind == proto::DeviceKind::Agent) continue;
    bool joined = false;
    if (d->user) {
      // Groups are noted by position, since `groups` may move its elements as it grows. Comparing
      // with a group's first member is enough, because `same_computer` is an equality of name,
      // system and architecture.
      auto& mine = of_user[*d->user];
      for (const auto i : mine)
        if (same_computer(*groups[i].front(), *d)) {
          groups[i].push_back(d);
          joined = true;
          break;
        }
      // Noted before the push below, while the size is still the index the new group gets. A
      // device without a user is never noted, so nothing can join it.
      if (!joined) mine.push_back(groups.size());
    }
    if (!joined) groups.push_back({d});
  }
  std::vector<Computer> out;
  for (auto& g : groups) {
    // Puts the main program first and makes equal kinds neighbours, which the test for doubles
    // below relies on.
    std::stable_sort(g.begin(), g.end(),
                     [](const auto* a, const auto* b) { return program_kind(*a) < program_kind(*b); });
    bool twice = false;
    for (std::size_t i = 1; i < g.size(); ++i) twice = twice || program_kind(*g[i]) == program_kind(*g[i - 1]);
    // App, network service and command line become one computer. Two apps and a command line
    // become three, each under its device's own name, because it is unclear which app the command
    // line goes with.
    if (g.size() >= 2 && !twice) {
      out.push_back({g, computer_name(*g.front())});
      continue;
    }
    for (const auto* d : g) out.push_back({{d}, d->name});
  }
  return out;
}

std::vector<Computer> group_computers(std::vector<const proto::Device*> devices) {
  // The computers point at the devices, never into the list.
  return sort_computers(devices);
}

std::vector<Computer> group_people_computers(std::span<const proto::Device> devices,
                                             std::span<const proto::User> people) {
  std::set<std::string_view> emails;
  for (const auto& u : people) emails.insert(u.email);
  std::vector<const proto::Device*> theirs;
  for (const auto& d : devices)
    if (d.user && emails.contains(*d.user)) theirs.push_back(&d);
  return group_computers(std::move(theirs));
}

std::string app_kind_label(const proto::Device& device) {
  switch (program_kind(device).value_or(ProgramKind::app)) {
    case ProgramKind::network_service:
      return "Private network";
    case ProgramKind::command_line:
      return "Command line";
    case ProgramKind::app:
      break;
  }
  return "App";
}

std::string last_seen_text(const proto::Device& device, std::uint64_t now_ms) {
  if (device.online) return "Online";
  if (device.last_seen_ms) return "Last seen " + time_ago(*device.last_seen_ms, now_ms);
  return "Never connected";
}

std::string device_presence_text(const proto::Device& device, std::uint64_t now_ms) {
  // A client never seen counts as a command line and ends here, so the last text is left for a
  // network service or a machine that has not connected.
  if (program_kind(device) == ProgramKind::command_line) return "Command line";
  if (device.online || device.last_seen_ms) return last_seen_text(device, now_ms);
  return "Not seen online yet";
}

std::string device_role_text(const proto::Device& device, std::uint64_t now_ms) {
  switch (program_kind(device).value_or(ProgramKind::app)) {
    case ProgramKind::command_line:
      return "The command line of a computer (qv), also for scripts and AI assistants. It is there only while a "
             "command runs. Activity shows what it does.";
    case ProgramKind::network_service:
      return "Lets all programs on the computer use private names and addresses. " +
             device_presence_text(device, now_ms);
    case ProgramKind::app:
      break;
  }
  return device_presence_text(device, now_ms);
}

bool computer_online(const Computer& computer) {
  return std::any_of(computer.devices.begin(), computer.devices.end(),
                     [](const proto::Device* d) { return d->online && program_kind(*d) != ProgramKind::command_line; });
}

ComputerStatus computer_status(const Computer& computer, std::uint64_t now_ms) {
  ComputerStatus out;
  const auto& ds = computer.devices;
  const auto is_cli = [](const proto::Device* d) { return program_kind(*d) == ProgramKind::command_line; };
  out.command_line = ds.size() == 1 && is_cli(ds.front());
  // An online device has been seen, so the suffix alone tells the command line here, in agreement
  // with `program_kind`.
  if (std::any_of(ds.begin(), ds.end(), [](const proto::Device* d) {
        return d->online && !(d->kind == proto::DeviceKind::Client && d->info.hostname.ends_with("-cli"));
      })) {
    out.text = "Online";
    out.online = true;
    return out;
  }
  if (std::all_of(ds.begin(), ds.end(), is_cli)) {
    out.text = "Only while a command runs";
    return out;
  }
  const proto::Device* latest = nullptr;
  for (const auto* d : ds) {
    if (is_cli(d)) continue;
    // A missing time orders below any time, so a device that was seen wins over one that never
    // was; on a tie the later one wins. `latest` cannot stay null, as the case of command lines
    // alone has returned above.
    if (!latest || d->last_seen_ms >= latest->last_seen_ms) latest = d;
  }
  out.text = device_presence_text(*latest, now_ms);
  return out;
}

std::string computer_subtitle(const Computer& computer) {
  const std::string& os = computer.devices.front()->info.os;
  const std::string os_text = os == "linux" ? "Linux" : os == "macos" ? "macOS" : os == "windows" ? "Windows" : os;
  std::vector<std::string> kinds;
  for (const auto* d : computer.devices) {
    if (d->kind != proto::DeviceKind::Client) continue;
    auto label = app_kind_label(*d);
    // Labels are lowered whole and only the joined text gets its capital back: "App" and "Command
    // line" give "App and command line".
    for (std::size_t i = 0; i < label.size(); ++i) label[i] = static_cast<char>(std::tolower(label[i]));
    kinds.push_back(std::move(label));
  }
  auto text = join_names(kinds);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
  return os_text + " \u00B7 " + text;
}

}  // namespace quorvel::desktop
