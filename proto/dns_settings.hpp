#pragma once
// How a private network answers names: the one settings record that the
// control server keeps, the network service answers from, the desktop shows
// and edits, and the DNS-part hash covers.
//
// In memory a DnsSettings holds every field at once. On the wire it travels
// as a wire form of seven positions and a `More` part, so that programs that
// know only the seven positions still read the first half:
//
//   DnsSettings   servers[] domains[] search[] records[] encrypted lists[] allowed[]
//                 more { known only_listed kept[] domain? old_domains[]
//                        behind[(name machine host)] own_records[] own_search[] }
//
// `more` follows position 7 without an option marker and is always written;
// settings read from an encoding whose `more` said nothing (`known` false)
// are "older" and are written back the same way, so that two programs hash
// them alike. Settings in which every list is empty, every truth value false
// and no domain is set are fifteen zero bytes.
//
//   DnsRequest    0 Get | 1 Set { revision, settings } | 2 Watch
//   DnsState      revision settings
//
// Everything lives in namespace dns: the settings have a `Record`, which is
// also the name of the reflection concept of proto/record.hpp.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/ip_addr.hpp"
#include "proto/record.hpp"

namespace quorvel::proto::dns {

// One upstream DNS server, always reached at a fixed address: the computers
// that use it cannot look up the server that answers their own names.
namespace upstream {
// Plain DNS; port 53 unless given.
struct Plain {
  SocketAddr at;
  QV_TUPLE(Plain, at)
};
// DNS over TLS; `host` is the name the certificate must carry. Port 853.
struct Tls {
  std::string host;
  SocketAddr at;
  QV_RECORD(Tls, host, at)
};
// DNS over HTTPS; `path` begins with "/". Port 443.
struct Https {
  std::string host;
  std::string path;
  SocketAddr at;
  QV_RECORD(Https, host, path, at)
};
}  // namespace upstream
using UpstreamServer = std::variant<upstream::Plain, upstream::Tls, upstream::Https>;

// Names under `domain` are asked of these servers.
struct DomainServers {
  std::string domain;
  std::vector<UpstreamServer> servers;
  QV_RECORD(DomainServers, domain, servers)
};

// Where one of the network's own names leads.
namespace target {
struct Address {
  IpAddr ip;
  QV_TUPLE(Address, ip)
};
// A machine of the network, by its one-label name.
struct Machine {
  std::string name;
  QV_TUPLE(Machine, name)
};
// A host in the machine's own network, looked up there each time.
struct Behind {
  std::string machine;
  std::string host;
  QV_RECORD(Behind, machine, host)
};
}  // namespace target
using Target = std::variant<target::Address, target::Machine, target::Behind>;

struct Record {
  std::string name;
  Target to;
  QV_RECORD(Record, name, to)
};

// A former network label still answered until `until_ms`.
struct OldDomain {
  std::string label;
  std::uint64_t until_ms = 0;
  QV_RECORD(OldDomain, label, until_ms)
};

struct FromOlder {
  bool value = false;
  QV_TUPLE(FromOlder, value)
};

struct DnsSettings {
  std::vector<UpstreamServer> servers;
  std::vector<DomainServers> domains;
  std::vector<std::string> search;
  std::vector<Record> records;
  bool encrypted = false;
  std::vector<std::string> lists;
  std::vector<std::string> allowed;
  bool only_listed = false;
  std::optional<std::string> domain;
  std::vector<OldDomain> old_domains;
  FromOlder older;
  QV_RECORD(DnsSettings, servers, domains, search, records, encrypted, lists, allowed, only_listed, domain,
            old_domains, older)
};

// The second half of the wire form; it exists only in the encoding.
struct More {
  bool known = false;
  bool only_listed = false;
  std::vector<UpstreamServer> kept;
  std::optional<std::string> domain;
  std::vector<OldDomain> old_domains;
  // (record name, machine, host) of every record that leads behind a machine.
  std::vector<std::tuple<std::string, std::string, std::string>> behind;
  std::vector<Record> own_records;
  std::vector<std::string> own_search;
  QV_RECORD(More, known, only_listed, kept, domain, old_domains, behind, own_records, own_search)
};

struct WireForm {
  std::vector<UpstreamServer> servers;
  std::vector<DomainServers> domains;
  std::vector<std::string> search;
  std::vector<Record> records;
  bool encrypted = false;
  std::vector<std::string> lists;
  std::vector<std::string> allowed;
  More more;
  QV_RECORD(WireForm, servers, domains, search, records, encrypted, lists, allowed, more)
};

WireForm to_wire_form(const DnsSettings& settings);
DnsSettings from_wire_form(WireForm wire);

// The order in which records are kept: by name (bytes), then Address before
// Machine before Behind, then the target's own fields (IPv4 before IPv6).
std::strong_ordering compare_records(const Record& a, const Record& b);

// The texts people see: "1.1.1.1", "tls://dns.example@1.1.1.1",
// "https://dns.example/dns-query@[2606:4700::1111]:8443" (ports shown only
// when they are not the protocol's own).
std::string server_text(const UpstreamServer& server);
// "10.0.0.5", "nas", "printer.lan via nas".
std::string target_text(const Target& target);

struct DnsState {
  std::uint64_t revision = 0;
  DnsSettings settings;
  QV_RECORD(DnsState, revision, settings)
};

namespace dns_request {
struct Get {
  QV_RECORD(Get)
};
// `revision` is the one the sender's edit started from.
struct Set {
  std::uint64_t revision = 0;
  DnsSettings settings;
  QV_RECORD(Set, revision, settings)
};
// Followed by the network service; the desktop never sends it.
struct Watch {
  QV_RECORD(Watch)
};
}  // namespace dns_request
using DnsRequest = std::variant<dns_request::Get, dns_request::Set, dns_request::Watch>;

}  // namespace quorvel::proto::dns

namespace quorvel::proto {

template <>
struct Codec<dns::DnsSettings> {
  static void encode(Writer& w, const dns::DnsSettings& v) { encode_value(w, dns::to_wire_form(v)); }
  static Decoded<void> decode(Reader& r, dns::DnsSettings& v) {
    dns::WireForm wire;
    QV_DECODE_TRY(decode_value(r, wire));
    v = dns::from_wire_form(std::move(wire));
    return {};
  }
};

}  // namespace quorvel::proto
