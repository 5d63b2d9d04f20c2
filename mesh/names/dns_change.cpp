/*
 * Applies one requested edit to a copy of the DNS settings and gives back the checked result or an
 * error. apply_dns_change supplies the current time; apply_dns_change_at picks the branch for the
 * kind of edit, brings names and addresses into normal form, changes the copy through the small
 * list helpers and validates the whole. The copy is local, so an edit that fails halfway leaves
 * the caller's settings alone.
 */
#include "mesh/names/dns_change.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/https/names.hpp"
#include "mesh/names/dns_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/dns_checks.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh::names {

namespace dns = proto::dns;

namespace {

// Shared by the text and server lists. Adding an item that is present and removing one that is
// absent are both errors, so a successful call has changed the list by exactly one item. `shown`
// serves only the error text.
template <class T>
Result<void> change_list(std::vector<T>& list, const T& item, bool add, const std::string& shown) {
  const auto found = std::find(list.begin(), list.end(), item);
  if (found != list.end()) {
    if (add) return fail(fmt::format("{} is already there", shown));
    list.erase(found);
    return {};
  }
  if (!add) return fail(fmt::format("there is no {}", shown));
  list.push_back(item);
  return {};
}

}  // namespace

Result<void> change_text_list(std::vector<std::string>& list, const std::string& item, bool add) {
  return change_list(list, item, add, item);
}

Result<void> change_server_list(std::vector<dns::UpstreamServer>& list, const dns::UpstreamServer& server, bool add) {
  return change_list(list, server, add, dns::server_text(server));
}

void drop_empty_domains(std::vector<dns::DomainServers>& domains) {
  std::erase_if(domains, [](const dns::DomainServers& d) { return d.servers.empty(); });
}

std::size_t remove_matching_records(std::vector<dns::Record>& records, const std::string& name,
                                    const std::optional<dns::Target>& target) {
  // The test for a missing target comes first, so `*target` is read only when there is one.
  return std::erase_if(records, [&](const dns::Record& r) { return r.name == name && (!target || r.to == *target); });
}

std::size_t remove_old_domain(std::vector<dns::OldDomain>& old_domains, const std::string& label) {
  return std::erase_if(old_domains, [&](const dns::OldDomain& d) { return d.label == label; });
}

Result<dns::DnsSettings> apply_dns_change(dns::DnsSettings settings, const DnsChange& change) {
  return apply_dns_change_at(std::move(settings), change, rules::unix_now_ms());
}

Result<dns::DnsSettings> apply_dns_change_at(dns::DnsSettings s, const DnsChange& change, std::uint64_t now_ms) {
  namespace c = dns_change;
  // Gives an iterator into `s.domains`, which is good only until that list next grows or shrinks;
  // the server branch looks it up anew and does not use it after such a change.
  const auto domain_entry = [&](const std::string& domain) {
    return std::find_if(s.domains.begin(), s.domains.end(), [&](const auto& d) { return d.domain == domain; });
  };
  Result<void> applied = std::visit(
      [&](const auto& op) -> Result<void> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, c::AddServer> || std::is_same_v<T, c::RemoveServer>) {
          constexpr bool add = std::is_same_v<T, c::AddServer>;
          // Without a domain the edit goes to the network's own servers, and the per-domain
          // entries are not looked at.
          if (!op.domain) return change_server_list(s.servers, op.server, add);
          const std::string domain = QV_TRY(dns::normalize_dns_name(*op.domain));
          auto entry = domain_entry(domain);
          if (entry == s.domains.end()) {
            if (!add) return fail(fmt::format("{} has no servers of its own", domain));
            // The first server for a domain creates its entry; there is no separate step for
            // adding a domain.
            s.domains.push_back({domain, {op.server}});
            return {};
          }
          QV_TRY(change_server_list(entry->servers, op.server, add));
          // Removing a domain's last server leaves an empty entry, which goes too, so a later
          // removal for that domain reports that it has no servers of its own.
          drop_empty_domains(s.domains);
          return {};
        } else if constexpr (std::is_same_v<T, c::AddSearch> || std::is_same_v<T, c::RemoveSearch>) {
          const std::string name = QV_TRY(dns::normalize_dns_name(op.name));
          return change_text_list(s.search, name, std::is_same_v<T, c::AddSearch>);
        } else if constexpr (std::is_same_v<T, c::AddRecord>) {
          dns::Record record = op.record;
          // The name is normalized before the comparison, so two spellings with the same normal
          // form count as one. The whole record is compared: the same name with another target is
          // a new record.
          record.name = QV_TRY(dns::normalize_dns_name(record.name));
          if (std::find(s.records.begin(), s.records.end(), record) != s.records.end())
            return fail(
                fmt::format("{} is already there", fmt::format("{} {}", record.name, dns::target_text(record.to))));
          s.records.push_back(std::move(record));
          return {};
        } else if constexpr (std::is_same_v<T, c::RemoveRecord>) {
          const std::string name = QV_TRY(dns::normalize_dns_name(op.name));
          if (remove_matching_records(s.records, name, op.target) == 0) return fail("there is no such record");
          return {};
        } else if constexpr (std::is_same_v<T, c::Encrypt>) {
          s.encrypted = op.on;
          return {};
        } else if constexpr (std::is_same_v<T, c::OnlyListed>) {
          s.only_listed = op.on;
          return {};
        } else if constexpr (std::is_same_v<T, c::AddList> || std::is_same_v<T, c::RemoveList>) {
          const std::string address = QV_TRY(dns::normalize_list_address(op.address));
          return change_text_list(s.lists, address, std::is_same_v<T, c::AddList>);
        } else if constexpr (std::is_same_v<T, c::Allow> || std::is_same_v<T, c::Disallow>) {
          const std::string name = QV_TRY(dns::normalize_dns_name(op.name));
          // Allow and Disallow work on the one list `allowed`: Disallow takes a name out again and
          // fails when it is not there.
          return change_text_list(s.allowed, name, std::is_same_v<T, c::Allow>);
        } else if constexpr (std::is_same_v<T, c::Rename>) {
          // `current` is a copy because the next line moves `s` away. If the rename fails, `s` is
          // left moved-from, but the error returns before it is read again.
          const std::string current = s.domain ? *s.domain : proto::label_from_name(op.network);
          s = QV_TRY(rename_dns_domain(std::move(s), current, op.to, now_ms));
          return {};
        } else {
          // A kind of edit added to DnsChange without a branch of its own lands here and stops the
          // build.
          static_assert(std::is_same_v<T, c::ForgetOld>);
          const std::string label = QV_TRY(dns::normalize_domain_label(op.label));
          if (remove_old_domain(s.old_domains, label) == 0)
            return fail(fmt::format("{}.quorvel is not an earlier domain of the network", label));
          return {};
        }
      },
      change);
  // The error has to leave before validation, since `s` may be half changed or moved-from at this
  // point.
  if (!applied) return fail(std::move(applied).error());
  return dns::validate_dns_settings(std::move(s));
}

}  // namespace quorvel::mesh::names
