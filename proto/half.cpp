/*
 * Turns the known facts about a connection's network paths into one Half, and derives the VPN flag
 * from a Half. half_from_paths uses rtt_ms_of for the round-trip time and shown_relay_address for
 * a relay's address. The functions work on their arguments alone and share no state.
 */
#include "proto/half.hpp"

namespace quorvel::proto {

std::uint32_t rtt_ms_of(std::uint64_t secs, std::uint32_t nanos) {
  constexpr std::uint64_t most = 4294967295u;
  // Returning early keeps secs * 1000 from wrapping. At the bound, 4294967 s and 295 ms give
  // exactly 4294967295; one millisecond more is capped below.
  if (secs > most / 1000) return static_cast<std::uint32_t>(most);
  std::uint64_t ms = secs * 1000 + nanos / 1'000'000;
  return static_cast<std::uint32_t>(ms > most ? most : ms);
}

Half half_from_paths(std::uint64_t connection, OtherEnd other, std::span<const PathFacts> paths,
                     std::optional<LeavesBy> internet_leaves_by, bool closed, Traffic traffic) {
  Half h;
  h.connection = connection;
  h.other = std::move(other);
  h.way = way::None{};
  h.way_leaves_by = LeavesBy::Unknown;
  for (const PathFacts& p : paths) {
    if (!p.selected) continue;
    if (p.relay) {
      bool has_scheme = p.relay_address.find("://") != std::string::npos;
      h.way = way::Relayed{has_scheme ? shown_relay_address(p.relay_address) : std::string{}};
    } else {
      h.way = way::Direct{};
      h.way_leaves_by = p.leaves_by.value_or(LeavesBy::Unknown);
    }
    h.rtt_ms = rtt_ms_of(p.rtt_secs, p.rtt_nanos);
    break;
  }
  // A second pass is needed because the loop above stops at the first selected path, while
  // direct_open also counts direct paths not in use.
  for (const PathFacts& p : paths)
    if (!p.relay) h.direct_open = true;
  h.internet_leaves_by = internet_leaves_by.value_or(LeavesBy::Unknown);
  h.state = closed ? HalfState::Closed : HalfState::Open;
  h.traffic = traffic;
  return h;
}

bool vpn_flag(const Half& half) {
  if (std::holds_alternative<way::Relayed>(half.way)) return half.internet_leaves_by == LeavesBy::ProbablyOtherVpn;
  return half.way_leaves_by == LeavesBy::ProbablyOtherVpn;
}

std::string shown_relay_address(std::string_view address) {
  std::string_view t = address.substr(0, address.find_first_of("?#"));
  auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::string(t);
  std::string_view scheme = t.substr(0, sep);
  std::string_view rest = t.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out;
  out.reserve(t.size());
  out.append(scheme).append("://").append(authority).append(path);
  return out;
}

}  // namespace quorvel::proto
