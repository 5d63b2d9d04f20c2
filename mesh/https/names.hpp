#pragma once
// Which DNS names belong to a network and to its machines, and which of the
// authorities that the signed rules record count. Every name of a network
// ends in its label followed by ".quorvel"; a label it had before stays in
// force until its `until_ms`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/rules/document.hpp"

namespace quorvel::mesh::https {

using rules::Bytes32;

inline constexpr std::string_view top_label = "quorvel";
inline constexpr std::size_t max_machine_names = 32;

// "{label}.quorvel" for the settings' domain, or for the label of the network's name.
std::string network_domain(const rules::Document& document);
// The current domain, then every old domain, whatever its end, without repeats.
std::vector<std::string> all_network_names(const rules::Document& document);
// The current domain, then the old domains whose end lies after `now_ms`.
std::vector<std::string> authority_names(const rules::Document& document, std::uint64_t now_ms);

// An App device whose role is Admin and whose owner, when it has one, is a
// person of the document with the role Admin.
bool is_admin_app(const rules::Document& document, const Bytes32& device);

// The authorities that count, in list order: none while HTTPS is off, else
// those of admins' apps whose certificate is a sound authority of this network.
std::vector<rules::Authority> valid_authorities(const rules::Document& document);

// The names a machine may hold certificates for: its name under each domain
// in force at `now_ms`, then the names of records that lead to it under one
// of those domains; at most 32, without repeats. Empty for a device that is
// not listed as a machine.
std::vector<std::string> machine_certificate_names(const rules::Document& document, const Bytes32& machine,
                                                   std::uint64_t now_ms);
// The names of records that lead to a host behind the machine, under a domain
// in force at `now_ms`, without repeats.
std::vector<std::string> behind_names(const rules::Document& document, const Bytes32& machine,
                                      std::uint64_t now_ms);

// The name under which the document lists a device, or its check code.
std::string device_name(const rules::Document& document, const Bytes32& device);

}  // namespace quorvel::mesh::https
