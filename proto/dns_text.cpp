/*
 * Reads servers and record targets as typed and turns them into the variants of the settings. The
 * form is chosen by scheme, by " via " or by whether the text is an address; the parts then pass
 * through the checks of dns_checks, whose failures mostly reach the caller as they are.
 */
#include "proto/dns_text.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::proto::dns {

namespace {

// A socket address ("a.b.c.d:port", "[v6]:port"), else an address alone with `port`.
Result<SocketAddr> read_address(std::string_view text, std::uint16_t port) {
  if (auto at = SocketAddr::parse(text)) return *at;
  if (auto ip = IpAddr::parse(text)) return SocketAddr{*ip, port};
  return fail(fmt::format("{} is not the IP address of a server", text));
}

}  // namespace

Result<std::pair<std::string, std::string>> split_server_address(std::string_view rest, std::string_view whole) {
  // The last "@" divides, so an earlier one stays in the name part for later checks to judge.
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos)
    return fail(fmt::format("add the server's IP address at the end, like {}@192.0.2.1", whole));
  return std::pair{std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
}

Result<UpstreamServer> parse_dns_server(std::string_view text) {
  const std::string_view t = trim(text);
  UpstreamServer server;
  if (t.starts_with("tls://")) {
    auto [name, address] = QV_TRY(split_server_address(t.substr(6), t));
    // The address first: a return from within the braces would leave the
    // name already moved into them behind (g++ 12).
    const auto at = QV_TRY(read_address(address, tls_dns_port));
    server = upstream::Tls{std::move(name), at};
  } else if (t.starts_with("https://")) {
    auto [name, address] = QV_TRY(split_server_address(t.substr(8), t));
    const auto slash = name.find('/');
    std::string host = name.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string("/dns-query") : name.substr(slash);
    const auto at = QV_TRY(read_address(address, https_dns_port));
    server = upstream::Https{std::move(host), std::move(path), at};
  } else if (t.find("://") != std::string_view::npos) {
    return fail("a server is an IP address, or starts with tls:// or https://");
  } else {
    server = upstream::Plain{QV_TRY(read_address(t, plain_dns_port))};
  }
  return check_server(std::move(server));
}

Result<Target> check_record_target(std::string_view text) {
  const std::string_view t = trim(text);
  // Addresses go first because the machine case at the end accepts no name with a dot.
  if (auto ip = IpAddr::parse(t)) return Target{target::Address{*ip}};
  constexpr std::string_view via = " via ";
  if (const auto at = t.find(via); at != std::string_view::npos) {
    // In "printer.lan via nas" the separator is at 11, so the machine starts at 16. The dot test
    // needs the normal form: "NAS." has become "nas" by then and passes as one label.
    std::string machine = QV_TRY(normalize_dns_name(t.substr(at + via.size())));
    if (machine.find('.') != std::string::npos) return fail(fmt::format("{} is not the name of a machine", machine));
    std::string host = QV_TRY(normalize_dns_name(t.substr(0, at)));
    return Target{target::Behind{std::move(machine), std::move(host)}};
  }
  auto name = normalize_dns_name(t);
  if (!name) return fail(fmt::format("{} is neither an IP address nor the name of a machine", t));
  if (name->find('.') == std::string::npos) return Target{target::Machine{std::move(*name)}};
  return fail(fmt::format(
      "{0} is a name outside of the network: add the machine that looks it up, like \"{0} via mini\"", *name));
}

}  // namespace quorvel::proto::dns
