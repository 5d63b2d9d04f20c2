// Where a forwarded conversation may go: out of this machine, never back
// into it, into the private network or, through an exit, into the networks
// the exit machine is attached to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "daemon/packets/forwarder.hpp"
#include "mesh/halves.hpp"
#include "p2p/socket_addr.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::daemon {
namespace {

constexpr std::string_view private_network = "it belongs to the private network";
constexpr std::string_view own_address = "it is the machine's own address";
// How stale the interface list that in_exit_networks keeps may get; a network attached within this
// time can go unnoticed until the next refresh.
constexpr auto exit_network_refresh = std::chrono::seconds(10);

// The network of `length` bits that holds `base`.
proto::Subnet network_of(const proto::IpAddr& base, unsigned length) {
  proto::Subnet network;
  // Clamped to the family's width, so a length of 40 with an IPv4 base gives 32 and the result
  // never claims more bits than the address has.
  network.length = static_cast<std::uint8_t>(std::min(length, base.is_v4() ? 32u : 128u));
  network.address = proto::cut_address(base, network.length);
  return network;
}

bool in_any(const proto::IpAddr& address, const std::vector<proto::Subnet>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const proto::Subnet& s) { return s.contains(address); });
}

bool is_loopback(const proto::IpAddr& a) {
  if (a.is_v4()) return a.v4_octets()[0] == 127;
  return a == *proto::IpAddr::parse("::1");
}

// Converts by way of the text form; text that does not parse gives a default address instead of an
// error.
p2p::SocketAddr socket_address(const proto::IpAddr& ip, std::uint16_t port) {
  return p2p::SocketAddr::parse(proto::SocketAddr{ip, port}.to_string()).value_or(p2p::SocketAddr());
}

// The networks of this machine's interfaces, loopback left out.
std::vector<proto::Subnet> interface_networks() {
  std::vector<proto::Subnet> networks;
  for (const auto& interface : mesh::network_interfaces())
    if (!interface.loopback) networks.insert(networks.end(), interface.networks.begin(), interface.networks.end());
  return networks;
}

// No value means the file could not be opened; a file of nothing but white space gives an empty
// string, which is_own_address treats differently.
std::optional<std::string> read_trimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool fib_trie_has_local(const proto::IpAddr& address) {
  std::ifstream in("/proc/net/fib_trie");
  if (!in) return true;
  std::optional<proto::IpAddr> current;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    std::string t = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (t.starts_with("|-- ")) {
      const std::string rest = t.substr(4);
      // Dotted IPv4 text has at most 15 characters. A line that is no such address clears
      // `current`, so the lengths below it are not taken for the previous address's.
      current = rest.size() <= 15 ? proto::IpAddr::parse(rest) : std::nullopt;
      if (current && !current->is_v4()) current.reset();
      continue;
    }
    constexpr std::string_view tail = " host LOCAL";
    if (t.starts_with("/") && t.ends_with(tail)) {
      std::string number = t.substr(1, t.size() - 1 - tail.size());
      if (number.starts_with("+")) number.erase(0, 1);
      // Only one to three digits get through, so the conversion to a number below cannot throw.
      if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos) continue;
      const int length = std::stoi(number);
      if (length > 255) continue;
      if (!current) continue;
      // A local entry with a length outside 8 to 32 is not interpreted but answered with true,
      // whatever the address.
      if (length > 32 || length < 8) return true;
      if (network_of(*current, static_cast<unsigned>(length)).contains(address)) return true;
    }
  }
  return false;
}

}  // namespace

bool in_exit_networks(const Forwarder& forwarder, const proto::IpAddr& address) {
  auto& state = *forwarder.state;
  {
    // Each lock has its own block, so the two are not held together; the networks are copied out
    // and searched without a lock.
    std::lock_guard lock(state.own_mutex);
    const auto& own = state.own_endpoint_addresses;
    if (std::find(own.begin(), own.end(), address) != own.end()) return true;
  }
  std::vector<proto::Subnet> networks;
  {
    std::lock_guard lock(state.exit_networks_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The refresh runs under the lock, so callers that arrive together wait for one enumeration
    // instead of each making their own.
    if (!state.exit_networks || now - state.exit_networks->first >= exit_network_refresh)
      state.exit_networks = {now, interface_networks()};
    networks = state.exit_networks->second;
  }
  return in_any(address, networks);
}

// Asks the kernel by binding a datagram socket to the address: a foreign address fails with
// EADDRNOTAVAIL. Any other failure, including having no socket, counts as own, so a doubtful
// address is refused.
bool is_own_address(const proto::IpAddr& address) {
  const int s = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return true;
  const auto sa = socket_address(address, 0);
  const int rc = ::bind(s, sa.sa(), sa.len());
  // Saved before the close, which may overwrite it.
  const int error = errno;
  ::close(s);
  if (rc != 0) return error != EADDRNOTAVAIL;
  // With nonlocal binding switched on, a bind succeeds for foreign addresses too and proves
  // nothing, so the kernel's address tables decide. With "0", or no readable setting, the
  // successful bind stands.
  const auto nonlocal =
      read_trimmed(address.is_v4() ? "/proc/sys/net/ipv4/ip_nonlocal_bind" : "/proc/sys/net/ipv6/ip_nonlocal_bind");
  if (!nonlocal || *nonlocal == "0") return true;
  if (address.is_v6()) {
    std::ifstream in("/proc/net/if_inet6");
    if (!in) return true;
    // The table writes an IPv6 address as 32 hex digits without colons, ::1 as 31 zeros and a 1;
    // the other columns are shorter or differ, so comparing word by word is enough.
    static constexpr char hex[] = "0123456789abcdef";
    std::string wanted;
    for (auto b : address.octets()) {
      wanted += hex[b >> 4];
      wanted += hex[b & 15];
    }
    std::string word;
    while (in >> word)
      if (word == wanted) return true;
    return false;
  }
  return fib_trie_has_local(address);
}

std::optional<std::string> forward_destination_problem(const Forwarder& forwarder, const proto::IpAddr& address) {
  if (auto problem = proto::single_address_problem(address)) return std::string(*problem);
  // Copied because the ranges are needed twice, for the destination and later for the source
  // address, with system calls in between that should not hold the lock.
  std::vector<proto::Subnet> ranges;
  {
    std::lock_guard lock(forwarder.state->ranges_mutex);
    ranges = forwarder.state->private_ranges;
  }
  if (in_any(address, ranges)) return std::string(private_network);
  if (is_own_address(address)) return std::string(own_address);
  // Connecting a datagram socket sends nothing; it makes the kernel pick a route and a source
  // address, which getsockname then reads. A probe that fails raises no objection here;
  // connection_turns_inward looks at the real socket later.
  const int s = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  const auto sa = socket_address(address, 9);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool probed = ::connect(s, sa.sa(), sa.len()) == 0 &&
                      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(s);
  if (!probed) return std::nullopt;
  const auto local_address = p2p::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), length);
  if (local_address.empty()) return std::nullopt;
  const std::optional<proto::IpAddr> from = local_address.ip();
  if (*from == address) return std::string(own_address);
  // A source address on loopback or in a private range shows that the route leads inward even
  // though the destination itself lies outside those ranges.
  if (is_loopback(*from) || in_any(*from, ranges)) return std::string(private_network);
  return std::nullopt;
}

// Repeats the source address test on a socket that is really connected, as routes may have changed
// since forward_destination_problem. The lock is held through is_own_address, so
// publish_private_ranges waits that long.
bool connection_turns_inward(const Forwarder& forwarder, const proto::IpAddr& local, const proto::IpAddr& destination) {
  std::lock_guard lock(forwarder.state->ranges_mutex);
  if (local == destination || is_loopback(local)) return true;
  if (in_any(local, forwarder.state->private_ranges)) return true;
  return is_own_address(destination);
}

// Replaces the whole list; readers take the same lock and see either the old list or the new one,
// never a mixture.
void publish_private_ranges(const Forwarder& forwarder, std::vector<proto::Subnet> ranges) {
  std::lock_guard lock(forwarder.state->ranges_mutex);
  forwarder.state->private_ranges = std::move(ranges);
}

void set_own_endpoint_addresses(const Forwarder& forwarder, std::vector<proto::IpAddr> addresses) {
  std::lock_guard lock(forwarder.state->own_mutex);
  forwarder.state->own_endpoint_addresses = std::move(addresses);
}

// Gives the first usable server of the file, on port 53, or nothing if the file cannot be read or
// names none.
std::optional<proto::SocketAddr> system_name_server(const std::string& resolv_conf) {
  std::ifstream in(resolv_conf);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.starts_with("nameserver")) continue;
    std::istringstream words(line.substr(10));
    std::string text;
    if (!(words >> text)) continue;
    // The zone is dropped, so "fe80::1%eth0" is read as fe80::1 and the result carries no
    // interface.
    if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    auto address = proto::IpAddr::parse(text);
    if (!address) continue;
    if (address->is_v4()) {
      if (network_of(*proto::IpAddr::parse("198.18.0.0"), 15).contains(*address)) continue;
    } else if (*address == *proto::IpAddr::parse("::")) {
      continue;
    }
    return proto::SocketAddr{*address, 53};
  }
  return std::nullopt;
}

}  // namespace quorvel::daemon
