/*
 * Turns the result of a connection check into the texts shown for it. The functions keep no state
 * and read the same ConnectionCheck; the summary, the notes and the verdict of connection_is_clear
 * all rest on the first path marked as selected, so they speak of the same path.
 */
#include "desktop/machines/connection_report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

using mesh::trust::ConnectionCheck;

// Returns a pointer into check.paths, valid only as long as the check is alive and its paths are
// unchanged; null when no path is selected.
const mesh::ConnectionPath* in_use(const ConnectionCheck& check) {
  const auto it = std::find_if(check.paths.begin(), check.paths.end(),
                               [](const mesh::ConnectionPath& p) { return p.facts.selected; });
  return it == check.paths.end() ? nullptr : &*it;
}

std::uint32_t rtt_ms(const mesh::ConnectionPath& path) {
  return proto::rtt_ms_of(path.facts.rtt_secs, path.facts.rtt_nanos);
}

// Only another VPN and the app's own exit get a remark; an adapter of any other kind shows its
// bare name.
std::string interface_text(const proto::Adapter& adapter) {
  switch (adapter.kind) {
    case proto::AdapterKind::OtherVpn:
      return adapter.name + " (another VPN)";
    case proto::AdapterKind::Quorvel:
      return adapter.name + " (Quorvel's exit)";
    default:
      return adapter.name;
  }
}

}  // namespace

std::string connection_summary(const ConnectionCheck& check, std::string_view machine) {
  const auto* path = in_use(check);
  if (!path) return fmt::format("{}: no way open", machine);
  if (path->facts.relay) return fmt::format("{}: through a relay, {} ms", machine, rtt_ms(*path));
  return fmt::format("{}: direct, {} ms", machine, rtt_ms(*path));
}

// Keeps the order of check.paths and marks each selected path, whereas the summary names only the
// first of them. "relay " carries a trailing space so that the columns line up with "direct".
std::vector<std::string> path_lines(const ConnectionCheck& check) {
  std::vector<std::string> out;
  // The check learns no local address of a path, so a line ends at the
  // remote address.
  for (const auto& path : check.paths)
    out.push_back(fmt::format("{} {}  {} ms  {}", path.facts.selected ? "*" : " ",
                              path.facts.relay ? "relay " : "direct", rtt_ms(path), path.description));
  return out;
}

// A side whose adapter is unknown gets no line, so the result has zero to two lines.
std::vector<std::string> internet_lines(const ConnectionCheck& check, std::string_view machine) {
  std::vector<std::string> out;
  if (check.here) out.push_back("this computer's internet: " + interface_text(*check.here));
  if (check.there) out.push_back(fmt::format("{}'s internet: {}", machine, interface_text(*check.there)));
  return out;
}

std::vector<std::string> describe_connection_path(const ConnectionCheck& check) {
  std::vector<std::string> notes;
  // Kept for the last branch as well: once this note has named the VPN here, the direct path's own
  // VPN note is left out.
  const bool here_vpn = check.here && check.here->kind == proto::AdapterKind::OtherVpn;
  if (here_vpn)
    notes.push_back(fmt::format(
        "This computer's internet traffic goes through another VPN ({}), and Quorvel's connections go through it too.",
        check.here->name));
  if (check.there && check.there->kind == proto::AdapterKind::OtherVpn)
    notes.push_back(fmt::format("The machine's internet traffic goes through another VPN ({}), and Quorvel's "
                                "connections to it go through it too.",
                                check.there->name));
  const auto* path = in_use(check);
  // Without a path in use there is nothing to say about relay or direct ways, but the VPN notes
  // gathered so far still go out.
  if (!path) return notes;
  if (path->facts.relay) {
    // One path in the list that is not a relay is enough, selected or not; it decides whether the
    // note says that a direct way is open or that none was found.
    const bool some_direct = std::any_of(check.paths.begin(), check.paths.end(),
                                         [](const mesh::ConnectionPath& p) { return !p.facts.relay; });
    notes.push_back(some_direct ? "A direct way is open, but the relay is used now."
                                : "No direct way was found, so everything goes through the relay. A firewall, "
                                  "a router that opens no way in, or another VPN on either side can stop direct "
                                  "ways.");
  } else if (!here_vpn && path->interface && path->facts.leaves_by == proto::LeavesBy::ProbablyOtherVpn) {
    notes.push_back(fmt::format("The direct way leaves this computer through another VPN ({}).", *path->interface));
  }
  return notes;
}

// The test for a path is needed because a check without one can have no notes either, and would
// otherwise count as clear.
bool connection_is_clear(const ConnectionCheck& check) {
  const auto* path = in_use(check);
  return path && !path->facts.relay && describe_connection_path(check).empty();
}

}  // namespace quorvel::desktop
