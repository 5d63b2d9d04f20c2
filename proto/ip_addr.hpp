#pragma once
// IP addresses and socket addresses as plain values: what records carry and
// compare, with their usual text forms. No system or Asio types here, so any
// folder can hold them; conversions to sockaddr live with the socket code.
//
// On the wire (proto/body.hpp): index 0 and 4 octets, or index 1 and 16
// octets, in text order; a socket address adds its port as a u16 varint. An
// IPv6 socket address has no flow label and no scope id.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::proto {

class IpAddr {
 public:
  // 0.0.0.0
  constexpr IpAddr() = default;

  static constexpr IpAddr v4(std::array<std::uint8_t, 4> octets) {
    IpAddr a;
    for (std::size_t i = 0; i < 4; ++i) a.octets_[i] = octets[i];
    return a;
  }
  static constexpr IpAddr v6(std::array<std::uint8_t, 16> octets) {
    IpAddr a;
    a.is_v6_ = true;
    a.octets_ = octets;
    return a;
  }
  // Dotted quad, or IPv6 text (with "::" and an optional dotted tail); no
  // brackets, no scope ("%eth0"), no leading zeros in IPv4 parts.
  static std::optional<IpAddr> parse(std::string_view text);

  constexpr bool is_v4() const noexcept { return !is_v6_; }
  constexpr bool is_v6() const noexcept { return is_v6_; }
  // The 4 or 16 octets, in text order.
  std::span<const std::uint8_t> octets() const noexcept { return {octets_.data(), is_v6_ ? 16u : 4u}; }
  // Meaningful when is_v4().
  constexpr std::array<std::uint8_t, 4> v4_octets() const noexcept {
    return {octets_[0], octets_[1], octets_[2], octets_[3]};
  }
  // Meaningful when is_v6().
  constexpr const std::array<std::uint8_t, 16>& v6_octets() const noexcept { return octets_; }

  // Dotted quad; IPv6 in its shortened form ("fe80::1", "::ffff:10.0.0.1").
  std::string to_string() const;

  // Every IPv4 address orders before every IPv6 address.
  constexpr auto operator<=>(const IpAddr&) const = default;

 private:
  bool is_v6_ = false;
  std::array<std::uint8_t, 16> octets_{};  // IPv4 uses the first 4, the rest stay 0
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "10.0.0.1:443" or "[fe80::1]:443".
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;

  constexpr auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace quorvel::proto

template <>
struct std::hash<quorvel::proto::IpAddr> {
  std::size_t operator()(const quorvel::proto::IpAddr& a) const noexcept;
};
template <>
struct std::hash<quorvel::proto::SocketAddr> {
  std::size_t operator()(const quorvel::proto::SocketAddr& a) const noexcept;
};
