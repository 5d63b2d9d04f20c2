#pragma once
// The address keeper: the last non-empty IPv4 and IPv6 answers for each host
// name that the endpoint's resolver looked up, so that a device that reached
// its relays before still finds them when name resolution fails. One keeper
// serves the whole process; the daemon and the network service also keep it
// in "relay-addresses" of their state folder so that it outlives restarts.
//
// relay-addresses: UTF-8, one line per kept host, sorted by host key (byte
// order), each ending in "\n":
//   <host key>[ <IPv4 dotted decimal>]...[ <IPv6, RFC 5952 text>]...
// e.g. "relay.example.net 192.0.2.7 2001:db8::7".
//
// Entries are never removed, and at most 64 hosts are kept: a host not yet
// kept is not added once 64 are (a kept host's answers still update it).

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ip_addr.hpp"

namespace quorvel::mesh {

using proto::IpAddr;

// The name under which a host is kept and asked for: every trailing "."
// removed, ASCII letters in lower case.
std::string host_key(std::string_view host);

class AddressKeeper {
 public:
  static constexpr std::size_t max_hosts = 64;

  struct Kept {
    std::vector<IpAddr> ipv4;
    std::vector<IpAddr> ipv6;
    bool operator==(const Kept&) const = default;
  };

  // Copies of what is kept for a host key (empty when nothing is).
  std::vector<IpAddr> kept_ipv4(const std::string& key) const;
  std::vector<IpAddr> kept_ipv6(const std::string& key) const;
  std::map<std::string, Kept> entries() const;

  // Record a non-empty answer; an empty list, or one equal to the kept list
  // (same addresses, same order), changes nothing. A change is written to the
  // file at once when a file is set.
  void keep_ipv4_addrs(const std::string& key, std::vector<IpAddr> list);
  void keep_ipv6_addrs(const std::string& key, std::vector<IpAddr> list);

  // Writes the file when one is set. Failures are logged at debug level only
  // (target quorvel_mesh::host_names): lookups never fail because of it.
  void save_relay_addresses();

  // Reads the kept addresses from `path` (missing or unreadable: nothing; at
  // most the first 64 lines; a line replaces what is kept for its name, and
  // a name without addresses is kept with none; fields that are not
  // addresses are passed over) and writes every later change there.
  void load_relay_addresses(std::filesystem::path path);

 private:
  void keep(const std::string& key, std::vector<IpAddr> list, std::vector<IpAddr> Kept::*family);
  void save_locked();

  mutable std::mutex mutex_;
  std::map<std::string, Kept> entries_;
  std::optional<std::filesystem::path> path_;
};

// The keeper of this process, made empty on first use.
AddressKeeper& address_keeper();

// The file's text for these entries.
std::string relay_addresses_text(const std::map<std::string, AddressKeeper::Kept>& entries);

}  // namespace quorvel::mesh
