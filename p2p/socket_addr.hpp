#pragma once
// A UDP socket address (IPv4 or IPv6 with port) as the endpoint's callers
// see it: parsed from and written as "192.0.2.1:7842" or "[2001:db8::1]:7842".

#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::p2p {

class SocketAddr {
 public:
  SocketAddr() = default;
  static Result<SocketAddr> parse(std::string_view text);
  static SocketAddr from_sockaddr(const sockaddr* sa, socklen_t len);
  static SocketAddr loopback_v4(std::uint16_t port);
  static SocketAddr any_v6(std::uint16_t port);

  bool is_v4() const { return storage_.ss_family == AF_INET; }
  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  bool empty() const { return storage_.ss_family == AF_UNSPEC; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  // An IPv4 address seen through a dual-stack socket (::ffff:a.b.c.d) as
  // plain IPv4, so that one peer address has one form.
  SocketAddr unmapped() const;
  // The form a dual-stack IPv6 socket sends to.
  SocketAddr mapped() const;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t len() const;
  std::string text() const;
  // The address without its port (an IPv4-mapped IPv6 address as IPv4).
  proto::IpAddr ip() const;

  bool operator==(const SocketAddr& other) const;

 private:
  sockaddr_storage storage_{};
};

}  // namespace quorvel::p2p
