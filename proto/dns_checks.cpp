/*
 * Checks the DNS settings of a network and brings them to one normal form, so that later
 * comparisons can be plain string comparisons. validate_dns_settings rewrites its own copy part by
 * part through the normalisers and returns it, or the first error. check_dns_in_network tests what
 * depends on the network's ranges and label; it compares names as they stand, so it expects
 * normalised settings. scope_dns_settings first takes out names of other networks, then runs that
 * check.
 */
#include "proto/dns_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/text.hpp"

namespace quorvel::proto::dns {


// Changes ASCII letters only, whatever the locale; bytes from 0x80 up pass through, and
// normalize_dns_name looks for them afterwards.
static std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Case matters here and a trailing dot defeats the match, so names must be normalised before they
// are passed in.
bool under_quorvel(std::string_view name) { return name == "quorvel" || name.ends_with(".quorvel"); }
bool name_under(std::string_view name, std::string_view domain) {
  // The dot before the suffix keeps whole labels together: wiki.home.lan is under home.lan,
  // myhome.lan is not. The size test comes first so that the index cannot wrap below zero.
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

static bool label_ok(std::string_view label, bool underscore) {
  // 63 is the longest label DNS allows. Capitals fail the test below, so callers pass the text
  // through lower() first.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (underscore && c == '_');
  });
}

// An IPv4 address written as IPv6 is judged as the IPv4 address.
IpAddr unmapped(const IpAddr& ip) {
  if (!ip.is_v6()) return ip;
  const auto& o = ip.v6_octets();
  const bool mapped = std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; }) && o[10] == 0xFF &&
                      o[11] == 0xFF;
  return mapped ? IpAddr::v4({o[12], o[13], o[14], o[15]}) : ip;
}

static bool unusable_server_address(const IpAddr& given) {
  const IpAddr ip = unmapped(given);
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    // Refuses multicast and everything above it (224 and up), 0.x.x.x, loopback, and link-local
    // 169.254.x.x.
    return o[0] >= 224 || o[0] == 0 || o[0] == 127 || (o[0] == 169 && o[1] == 254);
  }
  const auto& o = ip.v6_octets();
  const bool zero_to_14 = std::all_of(o.begin(), o.begin() + 15, [](std::uint8_t b) { return b == 0; });
  // These two are :: (unspecified) and ::1 (loopback).
  if (zero_to_14 && (o[15] == 0 || o[15] == 1)) return true;
  // Multicast is ff00::/8. Link-local is fe80::/10, so the mask lets second bytes 0x80 to 0xBF
  // match.
  return o[0] == 0xFF || (o[0] == 0xFE && (o[1] & 0xC0) == 0x80);
}

static bool on_internet(const IpAddr& given) {
  const IpAddr ip = unmapped(given);
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    if (o[0] == 10) return false;
    if (o[0] == 100 && (o[1] & 0xC0) == 64) return false;
    if (o[0] == 172 && (o[1] & 0xF0) == 16) return false;
    if (o[0] == 192 && o[1] == 168) return false;
    if (o[0] == 198 && (o[1] & 0xFE) == 18) return false;
    return true;
  }
  // The mask covers fc00::/7, unique local addresses, which start with fc or fd. Any other IPv6
  // address counts as internet here; loopback and link-local ones are refused earlier, by
  // check_server.
  return (ip.v6_octets()[0] & 0xFE) != 0xFC;
}

static const SocketAddr& server_at(const UpstreamServer& s) {
  // The reference points into s, so it holds only while s lives and keeps the same alternative.
  return std::visit([](const auto& v) -> const SocketAddr& { return v.at; }, s);
}

static bool printable_path(std::string_view path, std::string_view refused) {
  return std::all_of(path.begin(), path.end(), [&](char c) {
    // The range leaves out blanks, control characters and all bytes outside ASCII; refused adds
    // the characters a caller cannot accept.
    return c >= '!' && c <= '~' && refused.find(c) == std::string_view::npos;
  });
}

Result<UpstreamServer> check_server(UpstreamServer server) {
  const auto& at = server_at(server);
  // The address is judged before the name, for all alternatives; a plain server has nothing
  // further to check.
  if (at.port == 0 || unusable_server_address(at.ip))
    return fail(fmt::format("{} cannot be a server: it stands for this computer or for nobody", at.ip.to_string()));
  if (auto* tls = std::get_if<upstream::Tls>(&server)) {
    auto host = normalize_dns_name(tls->host);
    if (!host) return fail(host.error());
    tls->host = std::move(*host);
  } else if (auto* https = std::get_if<upstream::Https>(&server)) {
    if (https->path.empty() || https->path.size() > 512 || https->path.front() != '/' ||
        !printable_path(https->path, "\"#<\\"))
      return fail(fmt::format("{} is not a path of a web address", https->path));
    auto host = normalize_dns_name(https->host);
    if (!host) return fail(host.error());
    https->host = std::move(*host);
  }
  return server;
}

Result<std::vector<UpstreamServer>> check_server_list(std::vector<UpstreamServer> servers) {
  std::vector<UpstreamServer> out;
  for (auto& s : servers) {
    auto checked = check_server(std::move(s));
    if (!checked) return fail(checked.error());
    // Duplicates are found after normalising, so two spellings of one host count as one server.
    // The first keeps its place, which preserves the given order.
    if (std::find(out.begin(), out.end(), *checked) == out.end()) out.push_back(std::move(*checked));
  }
  // Counted after duplicates are gone, so repeating a server does not use up the limit.
  if (out.size() > max_servers_per_job)
    return fail(fmt::format("at most {} servers can have the same job", max_servers_per_job));
  return out;
}

Result<std::vector<std::string>> normalize_name_list(const std::vector<std::string>& names,
                                                                    std::size_t limit, std::string_view what) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto name = normalize_dns_name(n);
    if (!name) return fail(name.error());
    // As in check_server_list, the first of equal names stays in place and the limit applies to
    // what is left.
    if (std::find(out.begin(), out.end(), *name) == out.end()) out.push_back(std::move(*name));
  }
  if (out.size() > limit) return fail(fmt::format("there can be at most {} {}", limit, what));
  return out;
}

Result<std::string> normalize_list_address(std::string_view text) {
  const std::string_view t = trim(text);
  const auto bad = [&] { return fail(fmt::format("{} is not a web address that starts with https://", t)); };
  if (!t.starts_with("https://") || t.size() > 512) return bad();
  std::string_view rest = t.substr(8);
  const auto slash = rest.find('/');
  // Without a slash, substr takes the whole rest. A query written straight after the host then
  // lands in the host or port and fails the checks there.
  const std::string_view host_part = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const auto colon = host_part.find(':');
  const std::string_view host_text = host_part.substr(0, colon);
  std::string_view port_text = colon == std::string_view::npos ? std::string_view("443") : host_part.substr(colon + 1);
  auto host = normalize_dns_name(host_text);
  if (!host || host->find('.') == std::string::npos) return bad();
  std::string_view digits = port_text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end test refuses trailing characters, as in 80x; the error code catches numbers too large
  // for unsigned, and the range test the rest.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
    return bad();
  if (!printable_path(path, "\"<>\\")) return bad();
  std::string out = "https://" + *host;
  if (port_text != "443") out += ":" + std::string(port_text);
  out += "/";
  out += path;
  return out;
}

// With only_listed set, the general servers do not take all names, so rules that depend on every
// question reaching them must not count on them.
static bool servers_answer_all(const DnsSettings& s) { return !s.servers.empty() && !s.only_listed; }

// Trims, strips outer dots and lowers the case, so .Home.LAN. becomes home.lan. Other functions
// here compare names on the strength of this form.
Result<std::string> normalize_dns_name(std::string_view text) {
  const std::string_view t = trim(text);
  std::string_view name = t;
  while (name.starts_with('.')) name.remove_prefix(1);
  while (name.ends_with('.')) name.remove_suffix(1);
  std::string out = lower(name);
  if (std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return fail(fmt::format("write {} the way DNS does, starting with xn--", lower(t)));
  // An IP address would pass the label test, since digits are allowed, so it is refused
  // separately. 253 is the longest a DNS name can be in text form.
  bool ok = !out.empty() && out.size() <= 253 && !IpAddr::parse(out);
  // Checks label by label; two dots in a row give an empty label, which label_ok refuses.
  // Underscores are allowed because names such as _dmarc.example.com exist.
  for (std::size_t start = 0; ok;) {
    const auto dot = out.find('.', start);
    ok =
        label_ok(std::string_view(out).substr(start, dot == std::string::npos ? std::string::npos : dot - start), true);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!ok) return fail(fmt::format("{} is not a domain name", t));
  return out;
}

Result<std::string> normalize_domain_label(std::string_view text) {
  const std::string_view t = trim(text);
  std::string_view label = t;
  // Takes the domain with or without its ending, so Office.quorvel and office both give office; 8
  // is the length of ".quorvel".
  if (label.ends_with(".quorvel")) label.remove_suffix(8);
  while (label.ends_with('.')) label.remove_suffix(1);
  std::string out = lower(label);
  // A dot left inside fails here, which holds the domain to one label. Unlike in
  // normalize_dns_name, underscores are refused.
  if (!label_ok(out, false))
    return fail(fmt::format(
        "{} cannot be the network's domain: use one word of letters, digits and dashes, like office", t));
  if (out == "quorvel") return fail("the network's domain cannot be quorvel itself");
  return out;
}

Result<DnsSettings> validate_dns_settings(DnsSettings s) {
  // 1. sizes, before anything is normalised
  bool too_much = s.servers.size() > 16 || s.domains.size() > 256 || s.search.size() > 24 ||
                  s.records.size() > 1024 || s.lists.size() > 32 || s.allowed.size() > 1024;
  for (const auto& d : s.domains) too_much = too_much || d.servers.size() > 16;
  if (too_much) return fail("that is far too much for the DNS settings of one network");

  auto servers = check_server_list(std::move(s.servers));
  if (!servers) return fail(servers.error());
  s.servers = std::move(*servers);

  for (auto& d : s.domains) {
    auto domain = normalize_dns_name(d.domain);
    if (!domain) return fail(domain.error());
    d.domain = std::move(*domain);
    auto list = check_server_list(std::move(d.servers));
    if (!list) return fail(list.error());
    d.servers = std::move(*list);
    // Tested on the normalised name, so capitals or outer dots do not get round it.
    if (under_quorvel(d.domain)) return fail("names under .quorvel are always answered by quorvel itself");
    if (d.servers.empty()) return fail(fmt::format("{} needs a server", d.domain));
  }
  std::sort(s.domains.begin(), s.domains.end(),
                   [](const auto& a, const auto& b) { return a.domain < b.domain; });
  // After sorting, equal domains are neighbours, so one pass finds them. They are refused, not
  // merged, as each may name different servers.
  for (std::size_t i = 1; i < s.domains.size(); ++i) {
    if (s.domains[i].domain == s.domains[i - 1].domain) return fail("a domain is there twice");
  }

  if (s.domain) {
    auto label = normalize_domain_label(*s.domain);
    if (!label) return fail(label.error());
    s.domain = std::move(*label);
  }
  if (s.old_domains.size() > 4) return fail("at most 4 earlier domains can keep working");
  for (auto& old : s.old_domains) {
    auto label = normalize_domain_label(old.label);
    if (!label) return fail(label.error());
    old.label = std::move(*label);
  }
  std::sort(s.old_domains.begin(), s.old_domains.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
  for (std::size_t i = 0; i < s.old_domains.size(); ++i) {
    // Comparing with an absent s.domain gives false. That case is left to check_dns_in_network,
    // which knows the label used instead.
    if ((i > 0 && s.old_domains[i].label == s.old_domains[i - 1].label) || s.old_domains[i].label == s.domain)
      return fail("an earlier domain is there twice, or is the domain itself");
  }

  auto search = normalize_name_list(s.search, 6, "search domains");
  if (!search) return fail(search.error());
  s.search = std::move(*search);
  // Needs the normalised servers and domains from above. A search domain lab.corp passes when a
  // listed domain is corp or lab.corp itself.
  if (!servers_answer_all(s)) {
    for (const auto& name : s.search) {
      // Quorvel answers these names itself; whether they belong to this network is tested in
      // check_dns_in_network.
      if (under_quorvel(name)) continue;
      const bool served = std::any_of(s.domains.begin(), s.domains.end(),
                                      [&](const auto& d) { return name_under(name, d.domain); });
      if (!served) return fail(fmt::format("nothing answers names under {}; add servers for it first", name));
    }
  }

  auto allowed = normalize_name_list(s.allowed, 256, "names that are never blocked");
  if (!allowed) return fail(allowed.error());
  s.allowed = std::move(*allowed);
  std::sort(s.allowed.begin(), s.allowed.end());

  for (auto& r : s.records) {
    auto name = normalize_dns_name(r.name);
    if (!name) return fail(name.error());
    r.name = std::move(*name);
    if (r.name.find('.') == std::string::npos)
      return fail(fmt::format("{} must be a whole name with a dot, like wiki.home.quorvel", r.name));
    // Two dots make three parts: wiki.home.quorvel passes, while home.quorvel and
    // a.wiki.home.quorvel do not.
    if (under_quorvel(r.name) && std::count(r.name.begin(), r.name.end(), '.') != 2)
      return fail(fmt::format("{} must have three parts, like wiki.home.quorvel", r.name));
    if (auto* a = std::get_if<target::Address>(&r.to)) {
      const IpAddr ip = a->ip;
      // Refuses the unspecified addresses and multicast, where the IPv4 mask matches first bytes
      // 224 to 239. Loopback and private addresses are allowed as the target of a record.
      const bool nobody = ip == IpAddr() || ip == IpAddr::v6({}) || (ip.is_v4() && (ip.v4_octets()[0] & 0xF0) == 224) ||
                          (ip.is_v6() && ip.v6_octets()[0] == 0xFF);
      if (nobody) return fail(fmt::format("{} is nobody's address", ip.to_string()));
    } else if (auto* m = std::get_if<target::Machine>(&r.to)) {
      auto machine = normalize_dns_name(m->name);
      if (!machine) return fail(machine.error());
      // A machine is named by a single label, so a dot means that a whole domain name was given.
      if (machine->find('.') != std::string::npos)
        return fail(fmt::format("{} is not the name of a machine", *machine));
      m->name = std::move(*machine);
    } else {
      auto& b = std::get<target::Behind>(r.to);
      auto machine = normalize_dns_name(b.machine);
      if (!machine) return fail(machine.error());
      auto host = normalize_dns_name(b.host);
      if (!host) return fail(host.error());
      if (machine->find('.') != std::string::npos)
        return fail(fmt::format("{} is not the name of a machine", *machine));
      // The host behind a machine must be a name from outside .quorvel; a record for one of the
      // network's own names uses the machine target instead.
      if (under_quorvel(*host))
        return fail(fmt::format("{} is a name of the network: let the record lead to the machine", *host));
      b.machine = std::move(*machine);
      b.host = std::move(*host);
    }
  }
  std::sort(s.records.begin(), s.records.end(),
                   [](const auto& a, const auto& b) { return compare_records(a, b) < 0; });
  // unique drops neighbours only, so it depends on the sort. Exact repeats vanish here, before the
  // limit and the conflict test below.
  s.records.erase(std::unique(s.records.begin(), s.records.end()), s.records.end());
  if (s.records.size() > 256) return fail("there can be at most 256 records");
  for (std::size_t i = 1; i < s.records.size(); ++i) {
    const auto& a = s.records[i - 1];
    const auto& b = s.records[i];
    // One name may have several addresses, but a machine or behind target must be its only record.
    // Comparing neighbours is enough as long as compare_records keeps records of one name
    // together.
    if (a.name == b.name && (!std::holds_alternative<target::Address>(a.to) ||
                             !std::holds_alternative<target::Address>(b.to)))
      return fail("a name that leads to a machine, or to a host behind one, leads nowhere else");
  }

  std::vector<std::string> lists;
  for (const auto& l : s.lists) {
    auto address = normalize_list_address(l);
    if (!address) return fail(address.error());
    if (std::find(lists.begin(), lists.end(), *address) == lists.end()) lists.push_back(std::move(*address));
  }
  if (lists.size() > 8) return fail("there can be at most 8 block lists");
  s.lists = std::move(lists);
  if (!s.lists.empty() && !servers_answer_all(s))
    return fail("block lists need the network's servers to answer all names: otherwise questions do not "
                            "pass through Quorvel");

  if (s.encrypted) {
    // servers_answer_all also requires at least one server, so the loop below never passes on an
    // empty list.
    if (!servers_answer_all(s))
      return fail("encryption needs the network's servers to answer all names: otherwise every computer "
                              "asks its own");
    for (const auto& server : s.servers) {
      if (std::holds_alternative<upstream::Plain>(server))
        return fail(fmt::format("{} is not encrypted; use a server that starts with tls:// or https://",
                                server_text(server)));
    }
    for (const auto& d : s.domains) {
      for (const auto& server : d.servers) {
        if (std::holds_alternative<upstream::Plain>(server) && on_internet(server_at(server).ip))
          return fail(fmt::format("{}, which answers {}, is on the internet and not encrypted",
                                  server_text(server), d.domain));
      }
    }
  }

  // Collects the outside names that need an answer of their own. The set merges a domain with a
  // record of the same name, and names under .quorvel do not count.
  std::set<std::string> own;
  for (const auto& d : s.domains) own.insert(d.domain);
  for (const auto& r : s.records) {
    if (!under_quorvel(r.name)) own.insert(r.name);
  }
  std::size_t count = 0, bytes = 0;
  for (const auto& name : own) {
    const bool inner =
        std::any_of(own.begin(), own.end(), [&](const std::string& o) { return o != name && name_under(name, o); });
    // A name inside another is already covered by it: home.lan and wiki.home.lan count as one,
    // with 8 + 2 = 10 bytes.
    if (inner) continue;
    ++count;
    bytes += name.size() + 2;
  }
  if (count > 64 || bytes > 8192) return fail("at most 64 domains can have servers or records of their own");
  return s;
}

Result<void> check_dns_in_network(const DnsSettings& s, const Ranges& network, std::string_view label) {
  const auto& v4 = network.v4.octets;
  const auto& v6 = network.v6.octets;
  std::array<std::uint8_t, 4> own_v4 = v4;
  own_v4[2] |= 0x0F;
  own_v4[3] |= 0xFE;
  std::array<std::uint8_t, 16> own_v6 = v6;
  own_v6[15] = 0x35;
  const auto own_answer = [&](const UpstreamServer& server) {
    // Unmapping first means the own IPv4 address is also recognised when written as IPv6.
    const IpAddr ip = unmapped(server_at(server).ip);
    return ip.is_v4() ? ip.v4_octets() == own_v4 : ip.v6_octets() == own_v6;
  };
  // The pointers lead into s, which is const and outlives this vector, so they stay valid.
  std::vector<const UpstreamServer*> all;
  for (const auto& server : s.servers) all.push_back(&server);
  for (const auto& d : s.domains) {
    for (const auto& server : d.servers) all.push_back(&server);
  }
  for (const auto* server : all) {
    if (own_answer(*server))
      return fail(fmt::format("{} is Quorvel's own answer to names, so it would ask itself",
                         unmapped(server_at(*server).ip).to_string()));
  }
  if (s.encrypted) {
    for (const auto& server : s.servers) {
      const IpAddr ip = unmapped(server_at(server).ip);
      const bool inside = ip.is_v4() ? (ip.v4_octets()[0] == v4[0] && ip.v4_octets()[1] == v4[1] &&
                                        (ip.v4_octets()[2] & 0xF0) == (v4[2] & 0xF0))
                                     : std::equal(v6.begin(), v6.begin() + 6, ip.v6_octets().begin());
      if (inside)
        return fail(fmt::format("{} is inside the private network, and there would be no names before it is connected",
                           server_text(server)));
    }
  }
  // A domain set by hand takes precedence over the label; scope_dns_settings builds its zone by
  // the same rule, and the two must agree.
  const std::string current = s.domain.value_or(std::string(label));
  for (const auto& old : s.old_domains) {
    if (old.label == current)
      return fail(fmt::format("{}.quorvel is the network's domain, and cannot be an earlier one too", current));
  }
  const std::string full = current + ".quorvel";
  for (const auto& r : s.records) {
    if (under_quorvel(r.name) && !name_under(r.name, full))
      return fail(fmt::format("{} is not a name of this network: those end in {}", r.name, full));
  }
  for (const auto& name : s.search) {
    if (under_quorvel(name) && !name_under(name, full))
      return fail(fmt::format("{} is not a name of this network: those end in {}", name, full));
  }
  return {};
}

Result<ScopedDnsSettings> scope_dns_settings(DnsSettings s, const Ranges& network, std::string_view label) {
  const std::string zone = s.domain.value_or(std::string(label)) + ".quorvel";
  const auto foreign = [&](std::string_view name) { return under_quorvel(name) && !name_under(name, zone); };
  std::vector<std::string> dropped;
  const auto note = [&](std::string_view name) {
    std::string text = fmt::format("{} is not a name of this network: those end in {}", name, zone);
    // Compares with the last note only. Sorted records of one name are neighbours and so give one
    // note, but a name found in both records and search can be noted twice.
    if (dropped.empty() || dropped.back() != text) dropped.push_back(std::move(text));
  };
  // The notes must be made before the entries are erased below, as the names are gone afterwards.
  for (const auto& r : s.records)
    if (foreign(r.name)) note(r.name);
  for (const auto& name : s.search)
    if (foreign(name)) note(name);
  std::erase_if(s.records, [&](const Record& r) { return foreign(r.name); });
  std::erase_if(s.search, [&](const std::string& name) { return foreign(name); });
  // Runs after the erasing, so names of another network cannot fail it; other faults, such as a
  // server at Quorvel's own address, still do.
  QV_TRY(check_dns_in_network(s, network, label));
  return ScopedDnsSettings{std::move(s), std::move(dropped)};
}

}  // namespace quorvel::proto::dns
