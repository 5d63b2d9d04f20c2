#pragma once
// One change of a network's name settings, as the wishes ask for them: name
// servers (for every name or for the names of one domain), search domains,
// the network's own names, block lists and names they never block, and
// encrypted lookups. Each is read from the texts a person typed, then applied
// to the settings a draft of the signed rules holds.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/dns_settings.hpp"
#include "proto/dns_text.hpp"

namespace quorvel::web {

namespace dns_change {
struct AddServer {
  proto::dns::UpstreamServer server;
  std::optional<std::string> domain;  // the server answers only for names in it
};
struct RemoveServer {
  proto::dns::UpstreamServer server;
  std::optional<std::string> domain;
};
struct AddSearch {
  std::string domain;
};
struct RemoveSearch {
  std::string domain;
};
struct AddRecord {
  std::string name;
  proto::dns::Target target;
};
struct RemoveRecord {
  std::string name;
  std::optional<proto::dns::Target> target;
};
struct Encrypt {
  bool on = false;
};
struct AddList {
  std::string list;
};
struct RemoveList {
  std::string list;
};
struct Allow {
  std::string name;
};
struct Disallow {
  std::string name;
};
}  // namespace dns_change

using DnsChange = std::variant<dns_change::AddServer, dns_change::RemoveServer, dns_change::AddSearch,
                               dns_change::RemoveSearch, dns_change::AddRecord, dns_change::RemoveRecord,
                               dns_change::Encrypt, dns_change::AddList, dns_change::RemoveList, dns_change::Allow,
                               dns_change::Disallow>;

// Servers and record targets are read as every program of the network reads them.
using proto::dns::check_record_target;
using proto::dns::parse_dns_server;

Result<proto::dns::DnsSettings> apply_dns_change(proto::dns::DnsSettings settings, const DnsChange& change);

const proto::dns::DnsSettings& draft_dns_settings(const mesh::rules::Draft& draft);
// Record targets must name machines of the draft.
Result<void> set_draft_dns_settings(mesh::rules::Draft& draft, proto::dns::DnsSettings settings);

}  // namespace quorvel::web
