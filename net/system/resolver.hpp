#pragma once
// The computer's name settings in /etc/resolv.conf: the private network's
// name server goes first, each added line behind the helper's mark, and the
// lines that must not count while it is used are turned off behind the
// other mark (journal.hpp), so that the undo finds both:
//
//   # Quorvel: the next line finds names under .quorvel. It goes away by itself.
//   nameserver 198.18.31.254
//   # Quorvel: the next line finds names under .quorvel. It goes away by itself.
//   search office.quorvel home.example
//   # Quorvel keeps this for later: nameserver 192.0.2.1     when every name is to go there
//   # Quorvel keeps this for later: search home.example
//
// The resolver asks the next name server only when the first fails or
// refuses, so the network's own names are found there in every case.

#include <string>
#include <string_view>
#include <vector>

#include "proto/ip_addr.hpp"

namespace quorvel::net {

inline constexpr std::string_view resolv_conf_path = "/etc/resolv.conf";

struct NameSettings {
  // Every name goes to the private network's name server.
  bool all_names = false;
  std::vector<std::string> names;
  std::vector<std::string> search_domains;
};

// `current` is the file without the helper's marks.
std::string resolv_conf_with(std::string_view current, const std::vector<proto::IpAddr>& servers,
                             const NameSettings& settings);

// The name servers that a resolv.conf text names.
std::vector<proto::IpAddr> resolv_conf_servers(std::string_view text);

}  // namespace quorvel::net
