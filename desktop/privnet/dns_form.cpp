#include "desktop/privnet/dns_form.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "mesh/host_text.hpp"
#include "mesh/names/dns_client.hpp"
#include "p2p/resolver.hpp"
#include "proto/dns_checks.hpp"
#include "proto/dns_text.hpp"

namespace quorvel::desktop {

namespace {

using Outcome = std::variant<mesh::names::DnsChange, std::string>;

constexpr auto lookup_limit = std::chrono::seconds(10);

std::string trimmed(const std::string& text) { return std::string(trim(text)); }

bool is_ip(std::string_view text) { return proto::IpAddr::parse(text).has_value(); }

std::string without_https(std::string text) {
  while (text.starts_with("https://")) text.erase(0, 8);
  return text;
}

std::variant<proto::dns::Target, std::string> record_target(const DnsForm& form) {
  const std::string machine = trimmed(form.machine);
  switch (form.target) {
    case DnsTarget::machine:
      if (machine.empty()) return std::string("choose a machine");
      return proto::dns::Target{proto::dns::target::Machine{machine}};
    case DnsTarget::address: {
      const std::string address = trimmed(form.address);
      if (address.empty()) return std::string("enter the address");
      auto ip = proto::IpAddr::parse(address);
      if (!ip)
        return fmt::format(
            "{} is not an IP address; for a name in the network behind a machine, choose \u201cBehind a machine\u201d",
            address);
      return proto::dns::Target{proto::dns::target::Address{*ip}};
    }
    case DnsTarget::behind: {
      const std::string host = trimmed(form.host);
      if (host.empty()) return std::string("enter the name or address of the host");
      auto checked = mesh::parse_host(host);
      if (!checked) return checked.error().text();
      if (machine.empty()) return std::string("choose a machine");
      return proto::dns::Target{proto::dns::target::Behind{machine, *checked}};
    }
  }
  return std::string("choose a machine");
}

// Another scheme (http://, ftp://) is no DNS-over-HTTPS server: said as
// such, not as the bad host name or failed look-up it would otherwise make.
bool other_scheme(const DnsForm& form) {
  return form.protocol == DnsProtocol::https && without_https(trimmed(form.host)).find("://") != std::string::npos;
}

Outcome server_change(const DnsForm& form) {
  const std::string address = trimmed(form.address);
  const std::string host = trimmed(form.host);
  if (other_scheme(form)) return fmt::format("{} is not a web address that starts with https://", host);
  if (address.empty()) return std::string("enter the server\u2019s IP address");
  std::string text = address;
  if (form.protocol == DnsProtocol::tls) {
    if (host.empty()) return std::string("enter the server\u2019s name");
    text = "tls://" + host + "@" + address;
  } else if (form.protocol == DnsProtocol::https) {
    if (host.empty()) return std::string("enter the server\u2019s web address");
    text = "https://" + without_https(host) + "@" + address;
  }
  std::optional<std::string> domain;
  if (form.for_domain) {
    const std::string name = trimmed(form.name);
    if (name.empty()) return std::string("enter the domain");
    domain = name;
  }
  auto server = proto::dns::parse_dns_server(text);
  if (!server) return server.error().text();
  return mesh::names::DnsChange{mesh::names::dns_change::AddServer{std::move(*server), std::move(domain)}};
}

Task<Result<proto::dns::DnsState>> save_change(const mesh::names::Link& link, std::uint64_t revision,
                                               const mesh::names::DnsChange& change) {
  auto current = co_await mesh::names::get_dns_settings(link);
  if (!current) co_return fail(std::move(current).error());
  if (current->revision != revision) co_return fail(std::string(mesh::names::dns_changed_text));
  auto changed = mesh::names::apply_dns_change(current->settings, change);
  if (!changed) co_return fail(std::move(changed).error());
  co_return co_await mesh::names::set_dns_settings(link, std::move(*changed), revision);
}

}  // namespace

std::string_view dns_form_title(DnsFormKind kind) {
  switch (kind) {
    case DnsFormKind::name: return "Add a name";
    case DnsFormKind::server: return "Add a DNS server";
    case DnsFormKind::ending: return "Add an ending for short names";
    case DnsFormKind::list: return "Add a block list";
    case DnsFormKind::exception: return "Add a name that is never blocked";
    case DnsFormKind::rename: return "Rename the network\u2019s domain";
  }
  return "Add a name";
}

std::string_view dns_form_button(DnsFormKind kind) {
  switch (kind) {
    case DnsFormKind::name: return "Add name";
    case DnsFormKind::server: return "Add server";
    case DnsFormKind::ending: return "Add ending";
    case DnsFormKind::list: return "Add list";
    case DnsFormKind::exception: return "Add exception";
    case DnsFormKind::rename: return "Rename";
  }
  return "Add name";
}

std::string full_dns_name(std::string_view name, std::string_view domain) {
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return fmt::format("{}.{}.quorvel", name, domain);
}

std::optional<std::pair<std::string, std::optional<std::string>>> dns_server_by_name(const DnsForm& form) {
  if (form.kind != DnsFormKind::server) return std::nullopt;
  const std::string address = trimmed(form.address);
  const std::string host = trimmed(form.host);
  if (is_ip(address)) return std::nullopt;
  std::string server;
  switch (form.protocol) {
    case DnsProtocol::plain:
      if (address.empty()) return std::nullopt;
      server = address;
      break;
    case DnsProtocol::tls:
      if (!host.empty() && host != address) return std::nullopt;
      server = "tls://" + address;
      break;
    case DnsProtocol::https:
      if (!address.empty() || other_scheme(form)) return std::nullopt;
      server = "https://" + without_https(host);
      break;
  }
  std::optional<std::string> domain;
  if (form.for_domain) domain = trimmed(form.name);
  return std::pair{std::move(server), std::move(domain)};
}

Outcome dns_server_form(const DnsForm& form, std::string_view domain, std::string_view network_name) {
  namespace change = mesh::names::dns_change;
  const std::string name = trimmed(form.name);
  switch (form.kind) {
    case DnsFormKind::name: {
      if (name.empty()) return std::string("enter the name");
      auto target = record_target(form);
      if (auto* error = std::get_if<std::string>(&target)) return std::move(*error);
      return mesh::names::DnsChange{change::AddRecord{
          proto::dns::Record{full_dns_name(name, domain), std::get<proto::dns::Target>(std::move(target))}}};
    }
    case DnsFormKind::server: return server_change(form);
    case DnsFormKind::ending:
      if (name.empty()) return std::string("enter a domain");
      return mesh::names::DnsChange{change::AddSearch{name}};
    case DnsFormKind::list:
      if (name.empty()) return std::string("enter the web address of the list");
      return mesh::names::DnsChange{change::AddList{name}};
    case DnsFormKind::exception:
      if (name.empty()) return std::string("enter the name");
      return mesh::names::DnsChange{change::Allow{name}};
    case DnsFormKind::rename:
      if (name.empty()) return std::string("enter the new domain");
      return mesh::names::DnsChange{change::Rename{name, std::string(network_name)}};
  }
  return std::string("enter the name");
}

Outcome checked_dns_change(const DnsForm& form, const proto::dns::DnsSettings& settings, std::string_view domain,
                           std::string_view network_name) {
  auto outcome = dns_server_form(form, domain, network_name);
  // Names under .quorvel belong to one network each: another's is refused
  // here as the control plane would.
  if (auto* change = std::get_if<mesh::names::DnsChange>(&outcome)) {
    if (auto* added = std::get_if<mesh::names::dns_change::AddRecord>(change)) {
      const std::string zone = std::string(domain) + ".quorvel";
      if (proto::dns::under_quorvel(added->record.name) && !proto::dns::name_under(added->record.name, zone))
        return fmt::format("{} is not a name of this network: those end in {}", added->record.name, zone);
    }
    auto applied = mesh::names::apply_dns_change(settings, *change);
    if (!applied) return applied.error().text();
  }
  return outcome;
}

Task<Result<proto::dns::DnsState>> change_dns_settings(mesh::names::Link link, std::uint64_t revision,
                                                       mesh::names::DnsChange change) {
  co_return co_await save_change(link, revision, change);
}

Task<Result<proto::dns::DnsState>> add_dns_server_by_name(mesh::names::Link link, std::uint64_t revision,
                                                          std::string server, std::optional<std::string> domain) {
  // The name between the scheme and the path is what the system looks up.
  std::string_view host = server;
  for (std::string_view scheme : {"tls://", "https://"})
    if (host.starts_with(scheme)) host.remove_prefix(scheme.size());
  host = host.substr(0, host.find('/'));
  auto resolver = p2p::ResolverHandle::build();
  auto found = co_await resolver->lookup_ipv4(std::string(host), lookup_limit);
  if (!found || found->empty()) found = co_await resolver->lookup_ipv6(std::string(host), lookup_limit);
  if (!found) co_return fail(std::move(found).error().context("looking up " + std::string(host)));
  if (found->empty()) co_return fail("looking up " + std::string(host) + ": no address");
  const proto::IpAddr at = found->front();
  const std::string bracketed = at.is_v4() ? at.to_string() : "[" + at.to_string() + "]";
  const bool plain = server.find("://") == std::string::npos;
  auto parsed = proto::dns::parse_dns_server(plain ? at.to_string() : server + "@" + bracketed);
  if (!parsed) co_return fail(std::move(parsed).error());
  co_return co_await save_change(link, revision,
                                 mesh::names::dns_change::AddServer{std::move(*parsed), std::move(domain)});
}

}  // namespace quorvel::desktop
