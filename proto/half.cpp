#include "proto/half.hpp"

namespace quorvel::proto {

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
