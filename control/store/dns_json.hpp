#pragma once
// The stored form of a network's DNS settings: one JSON text in the `dns`
// column of `networks`, rendering the settings' wire form (seven members and
// `more`) member for member:
//
//   {"servers":[Server],"domains":[{"domain","servers"}],"search":[text],
//    "records":[{"name","to":Target}],"encrypted":bool,"lists":[text],"allowed":[text],
//    "more":{"known","only_listed","kept":[Server],"domain":text|null,
//            "old_domains":[{"label","until_ms"}],"behind":[[name,machine,host]],
//            "own_records":[Record],"own_search":[text]}}
//   Server  {"Plain":"1.1.1.1:53"} | {"Tls":{"host","at"}} | {"Https":{"host","path","at"}}
//   Target  {"Address":"10.0.0.5"} | {"Machine":"nas"} | {"Behind":{"machine","host"}}
//
// Every top-level member and every member of `more` has a default. A `more`
// that does not read is skipped whole and takes its defaults: that is how
// settings from before it existed still read.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::store {

Result<proto::dns::DnsSettings> dns_settings_from_json(std::string_view text);
std::string dns_settings_to_json(const proto::dns::DnsSettings& settings);

}  // namespace quorvel::store
