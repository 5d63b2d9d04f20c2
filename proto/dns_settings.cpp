/*
 * Converts DNS settings between the single record used in memory and the two-part wire form, and
 * gives records and servers their fixed order and printed text. to_wire_form deals servers, search
 * names and records out to the seven positions or to `more`; from_wire_form joins the halves again
 * and restores the record order with compare_records. The header's Codec runs one on encoding and
 * the other on decoding, so a field moved in one has to move in the other too.
 */
#include "proto/dns_settings.hpp"

#include <algorithm>
#include <string_view>

namespace quorvel::proto::dns {

namespace {

// The character before the suffix must be a dot: under "home.quorvel", "nas.home.quorvel" matches,
// while "myhome.quorvel" has a "y" there and does not. The size test keeps that index from
// wrapping below zero. Without a domain no name matches.
bool is_under(std::string_view name, const std::optional<std::string>& full_domain) {
  if (!full_domain) return false;
  std::string_view f = *full_domain;
  if (name == f) return true;
  return name.size() > f.size() && name.ends_with(f) && name[name.size() - f.size() - 1] == '.';
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  // std::string_view compares as char, which is signed here; names compare as bytes.
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  // When one name is the beginning of the other, the shorter sorts first: "nas" before "nas2".
  return a.size() <=> b.size();
}

std::string socket_text(const SocketAddr& at, std::uint16_t usual_port) {
  return at.port == usual_port ? at.ip.to_string() : at.to_string();
}

}  // namespace

WireForm to_wire_form(const DnsSettings& s) {
  WireForm w;
  std::optional<std::string> full;
  if (s.domain) full = *s.domain + ".quorvel";

  // With only_listed set the servers travel in `kept` and the first list stays empty, so a program
  // that reads just the seven positions finds no general servers.
  if (s.only_listed)
    w.more.kept = s.servers;
  else
    w.servers = s.servers;
  w.domains = s.domains;
  w.encrypted = s.encrypted;
  w.lists = s.lists;
  w.allowed = s.allowed;

  for (const Record& r : s.records) {
    // Tested before the name, so a Behind target goes to `behind` even when its record is under
    // the network's domain.
    if (const auto* behind = std::get_if<target::Behind>(&r.to))
      w.more.behind.emplace_back(r.name, behind->machine, behind->host);
    else if (is_under(r.name, full))
      w.more.own_records.push_back(r);
    else
      w.records.push_back(r);
  }
  for (const std::string& name : s.search) (is_under(name, full) ? w.more.own_search : w.search).push_back(name);

  // from_wire_form reads this flag as the sign of a filled `more`; left false, the settings would
  // come back marked as older.
  w.more.known = true;
  w.more.only_listed = s.only_listed;
  w.more.domain = s.domain;
  w.more.old_domains = s.old_domains;

  // Settings that came from an older encoding go back the way they came,
  // so that their hash is the same in every program.
  if (s.older.value) w.more = More{};
  return w;
}

DnsSettings from_wire_form(WireForm w) {
  DnsSettings s;
  s.servers = w.more.only_listed ? std::move(w.more.kept) : std::move(w.servers);
  s.domains = std::move(w.domains);
  s.encrypted = w.encrypted;
  s.lists = std::move(w.lists);
  s.allowed = std::move(w.allowed);

  // Own names come first after decoding: with the domain "home", "lan" and "a.home.quorvel" return
  // in the opposite order.
  s.search = std::move(w.more.own_search);
  s.search.insert(s.search.end(), w.search.begin(), w.search.end());

  s.records = std::move(w.records);
  s.records.insert(s.records.end(), w.more.own_records.begin(), w.more.own_records.end());
  for (auto& [name, machine, host] : w.more.behind)
    s.records.push_back(Record{std::move(name), target::Behind{std::move(machine), std::move(host)}});
  // Records that compare equal are equal in every field, so no stable sort is needed.
  std::sort(s.records.begin(), s.records.end(),
            [](const Record& a, const Record& b) { return compare_records(a, b) < 0; });

  s.only_listed = w.more.only_listed;
  s.domain = std::move(w.more.domain);
  s.old_domains = std::move(w.more.old_domains);
  s.older.value = !w.more.known;
  return s;
}

std::strong_ordering compare_records(const Record& a, const Record& b) {
  if (auto c = compare_bytes(a.name, b.name); c != 0) return c;
  // The index is the position in the Target variant, so reordering its alternatives reorders the
  // records. Past this line both sides hold the same alternative, and the std::get below cannot
  // throw.
  if (a.to.index() != b.to.index()) return a.to.index() <=> b.to.index();
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.to);
        if constexpr (std::is_same_v<T, target::Address>) {
          return x.ip <=> y.ip;  // IPv4 before IPv6, then the octets
        } else if constexpr (std::is_same_v<T, target::Machine>) {
          return compare_bytes(x.name, y.name);
        } else {
          if (auto c = compare_bytes(x.machine, y.machine); c != 0) return c;
          return compare_bytes(x.host, y.host);
        }
      },
      a.to);
}

std::string server_text(const UpstreamServer& server) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, upstream::Plain>)
          return socket_text(s.at, 53);
        else if constexpr (std::is_same_v<T, upstream::Tls>)
          return "tls://" + s.host + "@" + socket_text(s.at, 853);
        else
          return "https://" + s.host + s.path + "@" + socket_text(s.at, 443);
      },
      server);
}

std::string target_text(const Target& target) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, target::Address>)
          return t.ip.to_string();
        else if constexpr (std::is_same_v<T, target::Machine>)
          return t.name;
        else
          return t.host + " via " + t.machine;
      },
      target);
}

}  // namespace quorvel::proto::dns
