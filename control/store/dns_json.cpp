/*
 * Turns DNS settings into compact JSON text and back, going through the intermediate dns::WireForm
 * in both directions. Writing converts the settings to that form and builds the document with the
 * *_json helpers. Reading parses the text, and then the *_from helpers build typed values from the
 * inside out; a failure in one of them travels up through QV_TRY to wire_form_from. The two halves
 * share no state, but they must agree on member names, variant names and tuple order, so a change
 * to one side needs the same change on the other.
 */
#include "control/store/dns_json.hpp"

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace quorvel::store {

namespace {

using json::Json;
namespace dns = proto::dns;

// Writes a server as an object with a single member named after its variant, the shape variant_of
// expects back: Plain holds the address text directly, while the others hold an object, as in
// {"Tls":{"host":...,"at":...}}. The last branch takes every type not tested before it, so a new
// variant with the same fields as Https would compile and be written under the wrong name.
Json server_json(const dns::UpstreamServer& server) {
  Json out = Json::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, dns::upstream::Plain>) {
          out["Plain"] = s.at.to_string();
        } else if constexpr (std::is_same_v<T, dns::upstream::Tls>) {
          Json v = Json::object();
          v["host"] = s.host;
          v["at"] = s.at.to_string();
          out["Tls"] = std::move(v);
        } else {
          Json v = Json::object();
          v["host"] = s.host;
          v["path"] = s.path;
          v["at"] = s.at.to_string();
          out["Https"] = std::move(v);
        }
      },
      server);
  return out;
}

Json servers_json(const std::vector<dns::UpstreamServer>& servers) {
  // Starting from an explicit array makes an empty list come out as [], which list_from accepts as
  // a sequence.
  Json out = Json::array();
  for (const auto& s : servers) out.push_back(server_json(s));
  return out;
}

// Uses the same single-member shape as server_json. The member names here must match the list that
// target_from passes to variant_of.
Json target_json(const dns::Target& target) {
  Json out = Json::object();
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, dns::target::Address>) {
          out["Address"] = t.ip.to_string();
        } else if constexpr (std::is_same_v<T, dns::target::Machine>) {
          out["Machine"] = t.name;
        } else {
          Json v = Json::object();
          v["machine"] = t.machine;
          v["host"] = t.host;
          out["Behind"] = std::move(v);
        }
      },
      target);
  return out;
}

// Serves both the top-level records and own_records inside `more`, so a change of shape here
// affects both; record_from reads each entry back.
Json records_json(const std::vector<dns::Record>& records) {
  Json out = Json::array();
  for (const auto& r : records) {
    Json v = Json::object();
    v["name"] = r.name;
    v["to"] = target_json(r.to);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- reading ----------------------------------------------------------------

Result<std::vector<std::string>> texts_from(const Json& value) {
  // A single string is refused rather than treated as a list of one. The first item that is not
  // text ends the reading, and the items gathered so far are dropped.
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const Json& item : value) out.push_back(QV_TRY(json::as_text(item)));
  return out;
}

// T has to be named by the caller because it cannot be deduced from the arguments; `read` turns
// one item into a Result of T. One bad item fails the whole list, so a caller never gets a
// shortened one.
template <class T, class F>
Result<std::vector<T>> list_from(const Json& value, F&& read) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  for (const Json& item : value) out.push_back(QV_TRY(read(item)));
  return out;
}

Result<proto::SocketAddr> socket_from(const Json& value) {
  const std::string text = QV_TRY(json::as_text(value));
  auto at = proto::SocketAddr::parse(text);
  // The parser's empty result carries no reason, so the error text is supplied here.
  if (!at) return fail("invalid socket address syntax", ErrorKind::invalid_data);
  return *at;
}

// An enumeration: an object of exactly one member named after its variant.
Result<std::pair<std::string, const Json*>> variant_of(const Json& value, std::string_view name,
                                                       std::string_view variants) {
  if (!value.is_object()) {
    // A bare string such as "Plain" gets its own message, since that is how a variant without
    // content would be written, and every variant here has content.
    if (value.is_string())
      return fail(fmt::format("invalid type: unit variant, expected {}", name), ErrorKind::invalid_data);
    return fail(json::invalid_type(value, fmt::format("enum {}", name)));
  }
  // Refuses the empty object as well as one with two or more members, so begin() below points at a
  // real member.
  if (value.size() != 1)
    return fail(fmt::format("invalid type: map, expected map with a single key"), ErrorKind::invalid_data);
  const auto it = value.begin();
  // A name with a backtick would match across two names of the list ("Plain`, `Tls").
  if (it.key().find('`') != std::string::npos || variants.find("`" + it.key() + "`") == std::string_view::npos)
    return fail(fmt::format("unknown variant `{}`, expected one of {}", it.key(), variants), ErrorKind::invalid_data);
  // The second half points into `value` and is not a copy, so it must not outlive the document
  // being read. The callers use it before they return.
  return std::pair<std::string, const Json*>(it.key(), &it.value());
}

Result<dns::UpstreamServer> server_from(const Json& value) {
  const auto [variant, content] = QV_TRY(variant_of(value, "Server", "`Plain`, `Tls`, `Https`"));
  if (variant == "Plain") return dns::UpstreamServer(dns::upstream::Plain{QV_TRY(socket_from(*content))});
  if (variant == "Tls") {
    const auto o = QV_TRY(json::Object::of(*content, "struct variant Server::Tls"));
    dns::upstream::Tls t;
    t.host = QV_TRY(o.text("host"));
    // Two steps can fail here: require yields a pointer to the member or an error if it is
    // missing, and socket_from then checks what it points to.
    t.at = QV_TRY(socket_from(*QV_TRY(o.require("at"))));
    return dns::UpstreamServer(std::move(t));
  }
  const auto o = QV_TRY(json::Object::of(*content, "struct variant Server::Https"));
  dns::upstream::Https h;
  h.host = QV_TRY(o.text("host"));
  h.path = QV_TRY(o.text("path"));
  h.at = QV_TRY(socket_from(*QV_TRY(o.require("at"))));
  return dns::UpstreamServer(std::move(h));
}

Result<dns::Target> target_from(const Json& value) {
  const auto [variant, content] = QV_TRY(variant_of(value, "Target", "`Address`, `Machine`, `Behind`"));
  if (variant == "Address") {
    const std::string text = QV_TRY(json::as_text(*content));
    auto ip = proto::IpAddr::parse(text);
    if (!ip) return fail("invalid IP address syntax", ErrorKind::invalid_data);
    return dns::Target(dns::target::Address{*ip});
  }
  if (variant == "Machine") return dns::Target(dns::target::Machine{QV_TRY(json::as_text(*content))});
  const auto o = QV_TRY(json::Object::of(*content, "struct variant Target::Behind"));
  dns::target::Behind b;
  b.machine = QV_TRY(o.text("machine"));
  b.host = QV_TRY(o.text("host"));
  return dns::Target(std::move(b));
}

Result<dns::Record> record_from(const Json& value) {
  const auto o = QV_TRY(json::Object::of(value, "struct Record"));
  dns::Record r;
  r.name = QV_TRY(o.text("name"));
  r.to = QV_TRY(target_from(*QV_TRY(o.require("to"))));
  return r;
}

Result<dns::DomainServers> domain_servers_from(const Json& value) {
  const auto o = QV_TRY(json::Object::of(value, "struct DomainServers"));
  dns::DomainServers d;
  d.domain = QV_TRY(o.text("domain"));
  d.servers = QV_TRY(list_from<dns::UpstreamServer>(*QV_TRY(o.require("servers")), server_from));
  return d;
}

Result<dns::OldDomain> old_domain_from(const Json& value) {
  const auto o = QV_TRY(json::Object::of(value, "struct OldDomain"));
  dns::OldDomain d;
  d.label = QV_TRY(o.text("label"));
  // The bound is the full 64-bit range, so every until_ms the writer can produce is within it.
  d.until_ms = QV_TRY(o.unsigned_int("until_ms", UINT64_MAX));
  return d;
}

Result<std::tuple<std::string, std::string, std::string>> behind_from(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a tuple of size 3"));
  // The three texts are told apart by position alone, in the order name, machine, host that the
  // writer uses. An array of two fails with "invalid length 2, expected a tuple of size 3".
  if (value.size() != 3)
    return fail(fmt::format("invalid length {}, expected a tuple of size 3", value.size()), ErrorKind::invalid_data);
  return std::tuple<std::string, std::string, std::string>(QV_TRY(json::as_text(value[0])),
                                                          QV_TRY(json::as_text(value[1])),
                                                          QV_TRY(json::as_text(value[2])));
}

// Members that are absent leave the defaults of dns::More in place, but one that is present with
// the wrong shape fails the whole object. What that failure means is decided in wire_form_from.
Result<dns::More> more_from(const Json& value) {
  const auto o = QV_TRY(json::Object::of(value, "struct More"));
  dns::More m;
  m.known = QV_TRY(o.boolean_or("known", false));
  m.only_listed = QV_TRY(o.boolean_or("only_listed", false));
  if (const Json* v = o.find("kept")) m.kept = QV_TRY(list_from<dns::UpstreamServer>(*v, server_from));
  m.domain = QV_TRY(o.optional_text("domain"));
  if (const Json* v = o.find("old_domains")) m.old_domains = QV_TRY(list_from<dns::OldDomain>(*v, old_domain_from));
  // The extra parentheses around the call below keep the commas between the template arguments
  // from splitting the macro's argument.
  if (const Json* v = o.find("behind"))
    m.behind = QV_TRY((list_from<std::tuple<std::string, std::string, std::string>>(*v, behind_from)));
  if (const Json* v = o.find("own_records")) m.own_records = QV_TRY(list_from<dns::Record>(*v, record_from));
  if (const Json* v = o.find("own_search")) m.own_search = QV_TRY(texts_from(*v));
  return m;
}

// Every top-level member may be absent and then keeps its default, so {} reads as default
// settings. A malformed member other than `more` fails the whole read.
Result<dns::WireForm> wire_form_from(const Json& value) {
  const auto o = QV_TRY(json::Object::of(value, "struct DnsSettings"));
  dns::WireForm w;
  if (const Json* v = o.find("servers")) w.servers = QV_TRY(list_from<dns::UpstreamServer>(*v, server_from));
  if (const Json* v = o.find("domains")) w.domains = QV_TRY(list_from<dns::DomainServers>(*v, domain_servers_from));
  if (const Json* v = o.find("search")) w.search = QV_TRY(texts_from(*v));
  if (const Json* v = o.find("records")) w.records = QV_TRY(list_from<dns::Record>(*v, record_from));
  w.encrypted = QV_TRY(o.boolean_or("encrypted", false));
  if (const Json* v = o.find("lists")) w.lists = QV_TRY(texts_from(*v));
  if (const Json* v = o.find("allowed")) w.allowed = QV_TRY(texts_from(*v));
  // The one member whose errors are absorbed: settings written before
  // `more` had its present shape still read.
  if (const Json* v = o.find("more")) {
    // All or nothing: if `known` reads well but `kept` is malformed, w.more stays entirely at its
    // default and the `known` that was read is lost too.
    if (auto more = more_from(*v)) w.more = std::move(*more);
  }
  return w;
}

}  // namespace

std::string dns_settings_to_json(const dns::DnsSettings& settings) {
  // to_wire_form already writes a default `more` for settings that came
  // from an older encoding, so they read back as older.
  const dns::WireForm w = dns::to_wire_form(settings);
  Json out = Json::object();
  out["servers"] = servers_json(w.servers);
  Json domains = Json::array();
  for (const auto& d : w.domains) {
    Json v = Json::object();
    v["domain"] = d.domain;
    v["servers"] = servers_json(d.servers);
    domains.push_back(std::move(v));
  }
  out["domains"] = std::move(domains);
  out["search"] = w.search;
  out["records"] = records_json(w.records);
  out["encrypted"] = w.encrypted;
  out["lists"] = w.lists;
  out["allowed"] = w.allowed;
  Json more = Json::object();
  more["known"] = w.more.known;
  more["only_listed"] = w.more.only_listed;
  more["kept"] = servers_json(w.more.kept);
  // Both arms are spelled as Json so that the conditional has one type; an absent domain is
  // written as null instead of being left out.
  more["domain"] = w.more.domain ? Json(*w.more.domain) : Json(nullptr);
  Json old = Json::array();
  for (const auto& d : w.more.old_domains) {
    Json v = Json::object();
    v["label"] = d.label;
    v["until_ms"] = d.until_ms;
    old.push_back(std::move(v));
  }
  more["old_domains"] = std::move(old);
  Json behind = Json::array();
  // The order within each triple is part of the stored format, because behind_from reads it by
  // index.
  for (const auto& [name, machine, host] : w.more.behind) behind.push_back(Json::array({name, machine, host}));
  more["behind"] = std::move(behind);
  more["own_records"] = records_json(w.more.own_records);
  more["own_search"] = w.more.own_search;
  out["more"] = std::move(more);
  return json::compact(out);
}

Result<dns::DnsSettings> dns_settings_from_json(std::string_view text) {
  const Json value = QV_TRY(json::parse(text));
  // Not wrapped in QV_TRY like the parse above, because the error must first pass through at_end
  // together with the source text.
  auto w = wire_form_from(value);
  if (!w) return fail(json::at_end(std::move(w).error(), text));
  return dns::from_wire_form(std::move(*w));
}

}  // namespace quorvel::store
