#include "mesh/https/names.hpp"

#include <algorithm>

#include "mesh/https/authority_check.hpp"
#include "mesh/rules/questions.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh::https {

namespace {

void add_once(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

std::string domain_of(std::string_view label) { return std::string(label) + "." + std::string(top_label); }

bool under_domain(std::string_view name, const std::vector<std::string>& domains) {
  for (const std::string& d : domains) {
    if (name == d) return true;
    if (name.size() > d.size() && name.substr(name.size() - d.size()) == d && name[name.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

const rules::Member* listed_machine(const rules::Document& document, const Bytes32& id) {
  const rules::Member* m = rules::find_member(document, id);
  return m && m->place == proto::Place::Machine ? m : nullptr;
}

std::vector<std::string> domains(const rules::Document& document, const std::uint64_t* now_ms) {
  std::vector<std::string> out{network_domain(document)};
  for (const auto& old : document.dns.old_domains)
    if (!now_ms || old.until_ms > *now_ms) add_once(out, domain_of(old.label));
  return out;
}

}  // namespace

std::string network_domain(const rules::Document& document) {
  return domain_of(document.dns.domain ? *document.dns.domain : proto::label_from_name(document.name));
}

std::vector<std::string> all_network_names(const rules::Document& document) { return domains(document, nullptr); }

std::vector<std::string> authority_names(const rules::Document& document, std::uint64_t now_ms) {
  return domains(document, &now_ms);
}

bool is_admin_app(const rules::Document& document, const Bytes32& device) {
  const rules::Member* m = rules::find_member(document, device);
  return m && m->place == proto::Place::App && rules::effective_role(document, *m) == proto::Role::Admin;
}

std::vector<rules::Authority> valid_authorities(const rules::Document& document) {
  std::vector<rules::Authority> out;
  if (!document.https.on) return out;
  const auto names = all_network_names(document);
  for (const auto& a : document.https.authorities)
    if (is_admin_app(document, a.by) && check_authority_certificate(a.cert, std::span<const std::string>(names)))
      out.push_back(a);
  return out;
}

std::vector<std::string> machine_certificate_names(const rules::Document& document, const Bytes32& machine,
                                                   std::uint64_t now_ms) {
  std::vector<std::string> out;
  const rules::Member* m = listed_machine(document, machine);
  if (!m) return out;
  const auto in_force = authority_names(document, now_ms);
  for (const auto& d : in_force) add_once(out, m->name + "." + d);
  for (const auto& record : document.dns.records) {
    const auto* to = std::get_if<proto::dns::target::Machine>(&record.to);
    if (to && to->name == m->name && under_domain(record.name, in_force)) add_once(out, record.name);
  }
  if (out.size() > max_machine_names) out.resize(max_machine_names);
  return out;
}

std::vector<std::string> behind_names(const rules::Document& document, const Bytes32& machine, std::uint64_t now_ms) {
  std::vector<std::string> out;
  const rules::Member* m = listed_machine(document, machine);
  if (!m) return out;
  const auto in_force = authority_names(document, now_ms);
  for (const auto& record : document.dns.records) {
    const auto* to = std::get_if<proto::dns::target::Behind>(&record.to);
    if (to && to->machine == m->name && under_domain(record.name, in_force)) add_once(out, record.name);
  }
  return out;
}

std::string device_name(const rules::Document& document, const Bytes32& device) {
  if (const rules::Member* m = rules::find_member(document, device)) return m->name;
  return rules::check_code(std::span<const std::uint8_t>(device.data(), 10));
}

}  // namespace quorvel::mesh::https
