#pragma once
// Servers and record targets as people type them: exactly the text forms
// that server_text and target_text print, so whatever is shown can be typed
// back.
//
//   servers   "10.0.0.53", "10.0.0.53:5353", "2001:db8::53", "[2001:db8::53]:5353",
//             "tls://dns.example@1.1.1.1", "https://dns.example/dns-query@1.1.1.1"
//   targets   "10.0.0.5", "nas", "printer.lan via nas"

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::proto::dns {

inline constexpr std::uint16_t plain_dns_port = 53;
inline constexpr std::uint16_t tls_dns_port = 853;
inline constexpr std::uint16_t https_dns_port = 443;

// A server in normal form (check_server has passed it).
Result<UpstreamServer> parse_dns_server(std::string_view text);
Result<Target> check_record_target(std::string_view text);
// (name part, address text) around the last "@" of `rest`, the text after
// the scheme; `whole` is the input, for the message.
Result<std::pair<std::string, std::string>> split_server_address(std::string_view rest, std::string_view whole);

}  // namespace quorvel::proto::dns
