#pragma once
// The add form of the Names tab and the checks that turn a filled form into
// one change of the network's DNS settings, or into the text that tells the
// admin what is wrong. A server whose address is a name goes to a look-up
// on this computer first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/stream.hpp"
#include "mesh/names/dns_change.hpp"
#include "mesh/names/topic.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::desktop {

enum class DnsFormKind : std::uint8_t { name = 0, server = 1, ending = 2, list = 3, exception = 4, rename = 5 };
enum class DnsTarget : std::uint8_t { machine = 0, address = 1, behind = 2 };
enum class DnsProtocol : std::uint8_t { plain = 0, tls = 1, https = 2 };

struct DnsForm {
  DnsFormKind kind = DnsFormKind::name;
  std::string name, address, machine, host;
  bool for_domain = false;
  DnsTarget target = DnsTarget::machine;
  DnsProtocol protocol = DnsProtocol::plain;
};

// The title and the main button of the add dialog.
std::string_view dns_form_title(DnsFormKind kind);
std::string_view dns_form_button(DnsFormKind kind);

// A name without a dot lives in the network's domain: "web" in "home" is
// "web.home.quorvel"; a name with a dot is taken as typed.
std::string full_dns_name(std::string_view name, std::string_view domain);

// The server to look up when its address is a name: (server text without
// the address, its domain).
std::optional<std::pair<std::string, std::optional<std::string>>> dns_server_by_name(const DnsForm& form);

// The change the form asks for, or what is wrong with it.
std::variant<mesh::names::DnsChange, std::string> dns_server_form(const DnsForm& form, std::string_view domain,
                                                                  std::string_view network_name);

// The form's change applied to a copy of `settings` first, so that a change
// that cannot apply is refused before anything is sent.
std::variant<mesh::names::DnsChange, std::string> checked_dns_change(const DnsForm& form,
                                                                     const proto::dns::DnsSettings& settings,
                                                                     std::string_view domain,
                                                                     std::string_view network_name);

// Reads the settings and saves them with the change, under the revision
// that was read.
Task<Result<proto::dns::DnsState>> change_dns_settings(mesh::names::Link link, std::uint64_t revision,
                                                       mesh::names::DnsChange change);
// Looks the server's name up on this computer, then adds it at its first address.
Task<Result<proto::dns::DnsState>> add_dns_server_by_name(mesh::names::Link link, std::uint64_t revision,
                                                          std::string server, std::optional<std::string> domain);

}  // namespace quorvel::desktop
