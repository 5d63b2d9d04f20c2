/*
 * Keeps an IPv4 or IPv6 socket address in one sockaddr storage block and reads it through the
 * sockaddr type that its family field selects. Values come from text, from a system sockaddr or
 * from the fixed loopback and wildcard builders. Ports and addresses stay in network byte order
 * inside the block and are converted at the port accessors. A value of neither family is allowed,
 * and the methods give it a neutral result such as port 0 or length 0. IPv4-mapped IPv6 addresses
 * can be converted both ways.
 */
#include "p2p/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <array>
#include <cstring>

namespace quorvel::p2p {

// Takes numeric addresses only; a host name fails because inet_pton does no lookup. In "[::1]:443"
// the bracket closes at index 4, so the host is the three characters from index 1 and the port
// starts at index 6.
Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto bad = [&] { return fail("invalid socket address " + std::string(text), ErrorKind::invalid_input); };
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Without brackets exactly one colon is allowed. "::1:443" is refused, since its first colon
    // is at 0 and its last at 3 and the split between address and port would be ambiguous.
    if (colon == std::string_view::npos || text.find(':') != colon) return bad();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be consumed: "80x" stops at the x and fails, and "65536" parses but
  // is out of range. from_chars also takes no sign or leading space.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return bad();
  SocketAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    return bad();
  }
  return out;
}

// Copies just the structure of the named family, even when len is larger. With another family or a
// len too short for its structure, the result is a default-constructed SocketAddr and no error is
// reported.
SocketAddr SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr out;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) std::memcpy(&out.storage_, sa, sizeof(sockaddr_in6));
  return out;
}

SocketAddr SocketAddr::loopback_v4(std::uint16_t port) {
  SocketAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return out;
}

SocketAddr SocketAddr::any_v6(std::uint16_t port) {
  SocketAddr out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = in6addr_any;
  v6->sin6_port = htons(port);
  return out;
}

std::uint16_t SocketAddr::port() const {
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  // Port 0 is also a valid stored value, so it does not by itself tell that the address is of
  // neither family.
  return 0;
}

// Does nothing to an address of neither family.
void SocketAddr::set_port(std::uint16_t port) {
  if (is_v4()) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (is_v6()) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

SocketAddr SocketAddr::unmapped() const {
  if (!is_v6()) return *this;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return *this;
  SocketAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  v4->sin_family = AF_INET;
  // Both fields are in network byte order, so the port is copied without conversion.
  v4->sin_port = v6->sin6_port;
  // The IPv4 address is the last four of the sixteen bytes, hence offset 12.
  std::memcpy(&v4->sin_addr, v6->sin6_addr.s6_addr + 12, 4);
  return out;
}

SocketAddr SocketAddr::mapped() const {
  if (!is_v4()) return *this;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
  SocketAddr out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(v6->sin6_addr.s6_addr + 12, &v4->sin_addr, 4);
  return out;
}

socklen_t SocketAddr::len() const {
  if (is_v4()) return sizeof(sockaddr_in);
  if (is_v6()) return sizeof(sockaddr_in6);
  return 0;
}

// Unmaps first, so an IPv4 peer has the same IpAddr whether it was stored as IPv4 or in mapped
// form. An address of neither family gives an IPv6 address of sixteen zero bytes.
proto::IpAddr SocketAddr::ip() const {
  const SocketAddr plain = unmapped();
  if (plain.is_v4()) {
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in*>(plain.sa())->sin_addr, 4);
    return proto::IpAddr::v4(o);
  }
  std::array<std::uint8_t, 16> o{};
  if (plain.is_v6()) std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in6*>(plain.sa())->sin6_addr, 16);
  return proto::IpAddr::v6(o);
}

std::string SocketAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (is_v6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
    // The brackets separate the address's colons from the port's, the form that parse() requires.
    // The scope id is not written, so it is lost in a round trip through text.
    std::string out = "[";
    out += buf;
    out += "]:";
    out += std::to_string(port());
    return out;
  }
  return "(none)";
}

bool SocketAddr::operator==(const SocketAddr& other) const {
  if (storage_.ss_family != other.storage_.ss_family) return false;
  if (is_v4()) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (is_v6()) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  return true;
}

}  // namespace quorvel::p2p
