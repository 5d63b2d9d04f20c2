#pragma once
// One edit of the network's DNS settings, applied to a copy of the current
// ones: an added item goes to the end of its list, a removed one closes its
// gap, and the whole result passes validate_dns_settings, which puts it in
// normal form (servers, search domains and block lists keep their order).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::mesh::names {

namespace dns_change {
// Without a domain: the network's own servers.
struct AddServer {
  proto::dns::UpstreamServer server;
  std::optional<std::string> domain;
};
struct RemoveServer {
  proto::dns::UpstreamServer server;
  std::optional<std::string> domain;
};
struct AddSearch {
  std::string name;
};
struct RemoveSearch {
  std::string name;
};
struct AddRecord {
  proto::dns::Record record;
};
// Without a target: every record of the name.
struct RemoveRecord {
  std::string name;
  std::optional<proto::dns::Target> target;
};
struct Encrypt {
  bool on = false;
};
struct AddList {
  std::string address;
};
struct RemoveList {
  std::string address;
};
struct Allow {
  std::string name;
};
struct Disallow {
  std::string name;
};
// `network`: the network's name, whose label is current while no domain is set.
struct Rename {
  std::string to;
  std::string network;
};
struct ForgetOld {
  std::string label;
};
struct OnlyListed {
  bool on = false;
};
}  // namespace dns_change

using DnsChange = std::variant<dns_change::AddServer, dns_change::RemoveServer, dns_change::AddSearch,
                               dns_change::RemoveSearch, dns_change::AddRecord, dns_change::RemoveRecord,
                               dns_change::Encrypt, dns_change::AddList, dns_change::RemoveList, dns_change::Allow,
                               dns_change::Disallow, dns_change::Rename, dns_change::ForgetOld,
                               dns_change::OnlyListed>;

Result<proto::dns::DnsSettings> apply_dns_change(proto::dns::DnsSettings settings, const DnsChange& change);
// The same at a given time (Rename keeps the label being left from then on).
Result<proto::dns::DnsSettings> apply_dns_change_at(proto::dns::DnsSettings settings, const DnsChange& change,
                                                    std::uint64_t now_ms);

// "{} is already there" / "there is no {}".
Result<void> change_text_list(std::vector<std::string>& list, const std::string& item, bool add);
Result<void> change_server_list(std::vector<proto::dns::UpstreamServer>& list, const proto::dns::UpstreamServer& server,
                                bool add);
void drop_empty_domains(std::vector<proto::dns::DomainServers>& domains);
// How many records went.
std::size_t remove_matching_records(std::vector<proto::dns::Record>& records, const std::string& name,
                                    const std::optional<proto::dns::Target>& target);
std::size_t remove_old_domain(std::vector<proto::dns::OldDomain>& old_domains, const std::string& label);

}  // namespace quorvel::mesh::names
