/*
 * Converts IP and socket addresses to and from text and hashes them for unordered containers. The
 * socket address functions handle brackets and port themselves and hand the address between them
 * to the IpAddr functions, which rest on inet_pton and inet_ntop. Text that does not parse gives
 * nullopt.
 */
#include "proto/ip_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quorvel::proto {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest
  // IPv6 text is not an address anyway.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // IPv6 text has at least two colons and a dotted quad has none, so one search settles the
  // family.
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> o;
    if (inet_pton(AF_INET, buf, o.data()) != 1) return std::nullopt;
    return IpAddr::v4(o);
  }
  std::array<std::uint8_t, 16> o;
  if (inet_pton(AF_INET6, buf, o.data()) != 1) return std::nullopt;
  return IpAddr::v6(o);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(is_v6_ ? AF_INET6 : AF_INET, octets_.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The length test has to come before text[close + 1] is read. For "[fe80::1]:443" close is 8,
    // so the host is the 7 characters from 1 and the port starts at 10.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6 only
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // Five digits give at most 99999, which fits `value`, so from_chars cannot overflow and its
  // result needs no check. Leading zeros pass: "00443" is port 443.
  if (port.empty() || port.size() > 5) return std::nullopt;
  // from_chars stops quietly at the first other character and would read "44x" as 44.
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  auto ip = IpAddr::parse(host);
  if (!ip) return std::nullopt;
  return SocketAddr{*ip, static_cast<std::uint16_t>(value)};
}

std::string SocketAddr::to_string() const {
  std::string s;
  if (ip.is_v6()) {
    s += '[';
    s += ip.to_string();
    s += ']';
  } else {
    s += ip.to_string();
  }
  s += ':';
  s += std::to_string(port);
  return s;
}

}  // namespace quorvel::proto

namespace {
std::size_t hash_bytes(std::size_t h, std::span<const std::uint8_t> bytes) {
  // FNV-1a: small, and addresses are short.
  for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}
}  // namespace

std::size_t std::hash<quorvel::proto::IpAddr>::operator()(const quorvel::proto::IpAddr& a) const noexcept {
  return hash_bytes(a.is_v6() ? 14695981039346656037ull : 1469598103934665603ull, a.octets());
}

std::size_t std::hash<quorvel::proto::SocketAddr>::operator()(const quorvel::proto::SocketAddr& a) const noexcept {
  std::size_t h = std::hash<quorvel::proto::IpAddr>{}(a.ip);
  // The multiplier is odd, so two ports on the same address never get the same hash.
  return (h ^ a.port) * 1099511628211ull;
}
