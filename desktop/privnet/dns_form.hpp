#pragma once
// The add form of the Names tab and the checks that turn a filled form into
// one change of the network's DNS settings, or into the text that tells the
// admin what is wrong. The form only holds what was typed and chosen; what
// it asks for is decided when the admin confirms.
//
//   kind 0  a name and where it leads: a machine, an address, a host behind a machine
//   kind 1  a DNS server for all names or for one domain: plain, TLS or HTTPS
//   kind 2  an ending for short names      kind 3  a block list
//   kind 4  a name never blocked           kind 5  a new domain for the network
//
// A server whose "IP address or name" holds a name is looked up on this
// computer when it is saved (server_from_text), and kept at the address found.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "mesh/names/dns_change.hpp"
#include "proto/dns_settings.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

enum class DnsFormKind : std::uint8_t { name = 0, server = 1, ending = 2, list = 3, exception = 4, rename = 5 };

// Every text is edited in place; the fields hidden by a choice keep what
// was typed into them.
struct DnsForm {
  DnsFormKind form_kind = DnsFormKind::name;
  std::string main_text;
  std::string address_text;
  // The chosen machine's endpoint id in hex; empty while none is chosen.
  std::string machine_id;
  std::string detail_text;
  std::uint8_t entry_target = 0;     // 0 a machine, 1 an address, 2 behind a machine
  std::uint8_t server_scope = 0;     // 0 all names, 1 one domain
  std::uint8_t server_protocol = 0;  // 0 plain, 1 TLS, 2 HTTPS
};

// The title and the main button of the add dialog.
std::string_view dns_form_title(DnsFormKind kind);
std::string_view dns_form_button(DnsFormKind kind);

// "web" in the domain label "home" is "web.home.quorvel"; a name with a dot
// is taken as typed.
std::string full_name(std::string_view name, std::string_view label);

// The machine field trimmed; "choose a machine" when nothing is left.
Result<std::string> chosen_machine(std::string_view text);

// What a new domain typed into kind 5 comes down to: the label without any
// ".quorvel" after it, "office" when nothing is left.
std::string new_domain_label(std::string_view typed);

// A server that the form names by a name to look up here rather than by its
// address: the text for server_from_text, and its domain.
struct ServerByName {
  std::string text;
  std::optional<std::string> domain;
};
std::optional<ServerByName> dns_server_by_name(const DnsForm& form);

// The change the form asks for, or what is wrong with it; `machines` are
// those the machine picker offers, `label` the network's domain label.
std::variant<mesh::names::DnsChange, std::string> dns_server_form(const DnsForm& form,
                                                                  std::span<const proto::Device> machines,
                                                                  std::string_view label);

// The same, applied to a copy of `settings` first, so that a change that
// cannot apply is refused before anything is sent.
std::variant<mesh::names::DnsChange, std::string> checked_dns_change(const DnsForm& form,
                                                                     std::span<const proto::Device> machines,
                                                                     const proto::dns::DnsSettings& settings,
                                                                     std::string_view label);

}  // namespace quorvel::desktop
