#pragma once
// The free texts of two kinds of wish made exact: a new rule between devices
// (which devices, which machines, what they may use or which ports) and a
// change of the network's name settings. Nothing is changed here; a text
// that does not fit gives the sentence the admin then reads.

#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "proto/access.hpp"
#include "proto/console.hpp"
#include "proto/network_msg.hpp"
#include "mesh/names/dns_change.hpp"

namespace quorvel::web {

// "*" or "all": every permission; "none" or nothing: none; otherwise words
// (exec, shell, read, write, screen, device, usb) separated by ",", empty
// pieces skipped. The rule editor, the website's wishes and the daemon's
// list of control peers all read permissions through this one.
Result<proto::Permissions> parse_permission_set(std::string_view text);

using WishedRule = std::variant<proto::RuleSpec, proto::PortRuleSpec>;

// The four texts are trimmed here.
Result<WishedRule> rule_from_wish(std::string_view from, std::string_view to, std::string_view allow,
                                  std::string_view ports);

// `value` and `domain` come trimmed; for a Record, `domain` is the name and
// `value` where it leads.
Result<mesh::names::DnsChange> name_change_from_wish(proto::NamesKind what, bool add, std::string_view value,
                                                     std::string_view domain);

}  // namespace quorvel::web
