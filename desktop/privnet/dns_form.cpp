/*
 * Turns the filled add form into one change of the DNS settings, or into the text that says what
 * is missing. dns_server_form picks the fields that matter for the chosen kind and builds the
 * change; checked_dns_change wraps it and tries the change on the current settings. A server given
 * by name takes another path: dns_server_by_name recognises it and returns a text that still needs
 * a look-up. The functions keep no state and send nothing.
 */
#include "desktop/privnet/dns_form.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "mesh/host_text.hpp"
#include "proto/dns_checks.hpp"
#include "proto/dns_text.hpp"

namespace quorvel::desktop {

namespace {

namespace change = mesh::names::dns_change;
using Outcome = std::variant<mesh::names::DnsChange, std::string>;

// The leading dot belongs to the suffix, so "myquorvel" is not taken for a name under it.
constexpr std::string_view quorvel_suffix = ".quorvel";

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

bool is_ip(std::string_view text) { return proto::IpAddr::parse(text).has_value(); }

// Removes the scheme as often as it is repeated, since an address may be pasted behind one already
// typed. The result points into the given text and must not outlive it.
std::string_view without_https(std::string_view text) {
  while (text.starts_with("https://")) text.remove_prefix(8);
  return text;
}

// Another scheme (http://, ftp://) is no DNS-over-HTTPS server: said as
// such, not as the bad host name or failed look-up it would otherwise make.
bool other_scheme(const DnsForm& form) {
  return form.server_protocol == 2 && without_https(trim(form.detail_text)).find("://") != std::string_view::npos;
}

// No value means the server is for all names. An empty string means one domain was chosen but not
// typed, so callers have to test for it separately.
std::optional<std::string> server_domain(const DnsForm& form) {
  if (form.server_scope != 1) return std::nullopt;
  return trimmed(form.main_text);
}

// The name of the machine whose id the picker stored.
Result<std::string> machine_name(const DnsForm& form, std::span<const proto::Device> machines) {
  // The stored id is compared with to_hex's output, so the picker must store it in that same form.
  // The name is returned because the record targets hold machine names, not ids.
  const std::string id = QV_TRY(chosen_machine(form.machine_id));
  for (const auto& m : machines)
    if (crypto::to_hex(m.id) == id) return m.name;
  // A machine that left the network since it was chosen.
  return fail("choose a machine");
}

std::variant<proto::dns::Target, std::string> record_target(const DnsForm& form,
                                                            std::span<const proto::Device> machines) {
  switch (form.entry_target) {
    case 1: {
      const std::string address = trimmed(form.address_text);
      if (address.empty()) return std::string("enter the address");
      auto ip = proto::IpAddr::parse(address);
      if (!ip)
        return fmt::format(
            "{:?} is not an IP address; for a name in the network behind a machine, choose \u201cBehind a machine\u201d",
            address);
      return proto::dns::Target{proto::dns::target::Address{*ip}};
    }
    case 2: {
      // detail_text has two uses: the host behind a machine here, and the TLS name or web address
      // in the server form.
      const std::string host = trimmed(form.detail_text);
      if (host.empty()) return std::string("enter the name or address of the host");
      // The host is checked before the machine is looked for, so with both wrong the admin reads
      // about the host first.
      auto checked = mesh::parse_host(host);
      if (!checked) return checked.error().text();
      auto machine = machine_name(form, machines);
      if (!machine) return machine.error().text();
      return proto::dns::Target{proto::dns::target::Behind{std::move(*machine), std::move(*checked)}};
    }
    // Takes 0 and any number without a case of its own as "a machine".
    default: {
      auto machine = machine_name(form, machines);
      if (!machine) return machine.error().text();
      return proto::dns::Target{proto::dns::target::Machine{std::move(*machine)}};
    }
  }
}

Outcome server_change(const DnsForm& form) {
  const std::string address = trimmed(form.address_text);
  const std::string detail = trimmed(form.detail_text);
  // Comes before the test for a missing address, so that a wrong scheme is named even while the
  // form is half filled.
  if (other_scheme(form)) return fmt::format("{} is not a web address that starts with https://", detail);
  if (address.empty()) return std::string("enter the server\u2019s IP address");
  std::string text = address;
  if (form.server_protocol == 1) {
    if (detail.empty()) return std::string("enter the server\u2019s name");
    text = "tls://" + detail + "@" + address;
  } else if (form.server_protocol == 2) {
    if (detail.empty()) return std::string("enter the server\u2019s web address");
    // The scheme is stripped from what was typed and added once, so the field works with or
    // without it.
    text = "https://" + std::string(without_https(detail)) + "@" + address;
  }
  auto domain = server_domain(form);
  if (domain && domain->empty()) return std::string("enter the domain");
  auto server = proto::dns::parse_dns_server(text);
  if (!server) return server.error().text();
  return mesh::names::DnsChange{change::AddServer{std::move(*server), std::move(domain)}};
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
  // Reached only for a value outside the enum. The switch has no default, which lets the compiler
  // warn when a new kind is left out.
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

// Any dot counts: "db.home" stays "db.home" and does not get ".quorvel" added.
std::string full_name(std::string_view name, std::string_view label) {
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return fmt::format("{}.{}.quorvel", name, label);
}

// Only an empty choice is refused here. Whether the machine is still in the network is found out
// by machine_name.
Result<std::string> chosen_machine(std::string_view text) {
  std::string out = trimmed(text);
  if (out.empty()) return fail("choose a machine");
  return out;
}

// "home.quorvel.quorvel" comes down to "home", and ".quorvel" alone leaves nothing and becomes
// "office".
std::string new_domain_label(std::string_view typed) {
  std::string_view label = trim(typed);
  while (label.ends_with(quorvel_suffix)) label.remove_suffix(quorvel_suffix.size());
  return label.empty() ? std::string("office") : std::string(label);
}

// No result means the form does not name a server to look up, or is not complete enough for it. It
// gives no reason; the messages come from server_change.
std::optional<ServerByName> dns_server_by_name(const DnsForm& form) {
  if (form.form_kind != DnsFormKind::server || other_scheme(form)) return std::nullopt;
  const std::string address = trimmed(form.address_text);
  const std::string detail = trimmed(form.detail_text);
  // With an address there is nothing to look up, and server_change can build the server at once.
  if (is_ip(address)) return std::nullopt;
  auto domain = server_domain(form);
  if (domain && domain->empty()) return std::nullopt;
  std::string text;
  switch (form.server_protocol) {
    case 1:
      // The certificate's name is the name looked up.
      if (address.empty() || (!detail.empty() && detail != address)) return std::nullopt;
      // Written without "@" and an address on purpose: server_from_text looks up the name in such
      // a text and adds the address itself.
      text = "tls://" + address;
      break;
    case 2: {
      const std::string_view web = without_https(detail);
      // The address field may be empty or must repeat the host of the web address. For
      // "dns.example/query" the host is "dns.example"; "other.example" in the address field gives
      // no result.
      if (web.empty() || (!address.empty() && web.substr(0, web.find('/')) != address)) return std::nullopt;
      text = "https://" + std::string(web);
      break;
    }
    default:
      if (address.empty()) return std::nullopt;
      text = address;
  }
  return ServerByName{std::move(text), std::move(domain)};
}

Outcome dns_server_form(const DnsForm& form, std::span<const proto::Device> machines, std::string_view label) {
  // Not tested for emptiness before the switch, because for a server it is the domain and may
  // rightly be empty.
  const std::string text = trimmed(form.main_text);
  switch (form.form_kind) {
    case DnsFormKind::name: {
      if (text.empty()) return std::string("enter the name");
      auto target = record_target(form, machines);
      if (auto* error = std::get_if<std::string>(&target)) return std::move(*error);
      return mesh::names::DnsChange{
          change::AddRecord{proto::dns::Record{full_name(text, label), std::get<proto::dns::Target>(std::move(target))}}};
    }
    case DnsFormKind::server: return server_change(form);
    // This kind and those below it test only that something was typed; checked_dns_change finds
    // out whether the settings take it.
    case DnsFormKind::ending:
      if (text.empty()) return std::string("enter a domain");
      return mesh::names::DnsChange{change::AddSearch{text}};
    case DnsFormKind::list:
      if (text.empty()) return std::string("enter the web address of the list");
      return mesh::names::DnsChange{change::AddList{text}};
    case DnsFormKind::exception:
      if (text.empty()) return std::string("enter the name");
      return mesh::names::DnsChange{change::Allow{text}};
    case DnsFormKind::rename:
      if (text.empty()) return std::string("enter the new domain");
      return mesh::names::DnsChange{change::Rename{text, std::string(label)}};
  }
  return std::string("enter the name");
}

Outcome checked_dns_change(const DnsForm& form, std::span<const proto::Device> machines,
                           const proto::dns::DnsSettings& settings, std::string_view label) {
  auto outcome = dns_server_form(form, machines, label);
  auto* asked = std::get_if<mesh::names::DnsChange>(&outcome);
  if (!asked) return outcome;
  // Names under .quorvel belong to one network each: another's is refused
  // here as the control plane would.
  if (auto* added = std::get_if<change::AddRecord>(asked)) {
    // With the label "home", "web.home.quorvel" passes and "web.lab.quorvel" is refused. A name
    // outside .quorvel, such as "web.example", is not touched by this rule.
    const std::string zone = fmt::format("{}.quorvel", label);
    if (proto::dns::under_quorvel(added->record.name) && !proto::dns::name_under(added->record.name, zone))
      return fmt::format("{} is not a name of this network: those end in {}", added->record.name, zone);
  }
  // The changed settings are thrown away and only the verdict counts. The change itself is
  // returned, since run_dns_change applies it again to settings it reads afresh.
  auto applied = mesh::names::apply_dns_change(settings, *asked);
  if (!applied) return applied.error().text();
  return outcome;
}

}  // namespace quorvel::desktop
