#pragma once
// One wished change applied to a draft of the signed rules and told in
// words: the question put to the admin, lines that warn or explain, the text
// shown once it is done, and whether it stands out so much that it must be
// asked for on its own. The changes of one wish share one draft, so later
// changes see the earlier ones; names are looked up in the rules as they
// were before the wish.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/console.hpp"
#include "proto/signed_rules.hpp"
#include "mesh/names/dns_change.hpp"
#include "web/plain_text.hpp"

namespace quorvel::web {

struct WaitingDevice {
  proto::Waiting record;
  // Its person is no admin here (or it has none, or it is a machine).
  bool member = true;
};

struct WishContext {
  // The draft as it was begun: the rules before any change of the wish.
  mesh::rules::Draft base;
  std::vector<DeviceEntry> devices;
  std::vector<PersonEntry> people;
  std::vector<WaitingDevice> waiting;
  proto::EndpointId self{};
};

// Whether a waiting device stays a member's: yes unless it names a person,
// is not a machine, and that person is an admin of the draft.
bool waiting_is_member(const mesh::rules::Draft& draft, const proto::Waiting& waiting);
WishContext make_wish_context(const mesh::rules::Draft& draft, std::span<const proto::Waiting> waiting);

// The join key a change makes.
struct WishKey {
  std::optional<std::uint64_t> until_ms;
  std::string hint;
  std::string prefix;  // put before the ticket, possibly empty
  proto::Bytes32 key{};
};

struct ChangeView {
  std::optional<WishKey> key;
  std::string title;
  std::vector<std::string> lines;
  std::optional<std::string> code;
  bool stands_out = false;
  std::string done;
  std::optional<proto::Waiting> waiting;
};

// Applies the change to the draft (which a failure may leave half changed).
Result<ChangeView> describe_change(const WishContext& context, mesh::rules::Draft& draft,
                                   const proto::WishChange& change, const proto::Bytes32& key);

// The device's record in the rules before the wish, or "the device with the
// code {} is not in this network, as far as this device knows".
Result<proto::Device> find_device(const WishContext& context, const proto::EndpointId& id);
// By the trimmed, lower-case address; "{} is not in this network, as far as
// this device knows".
Result<PersonEntry> person_by_email(const WishContext& context, std::string_view email);

enum class Side { devices, machines };
// "every device" / "every machine", "tag:{}", "admins" / "members", a name
// or an address; people stored by number are shown by address.
std::string selector_text(const proto::Selector& selector, Side side,
                          std::span<const mesh::rules::Entry> people = {});
// "exec, shell" in bit order.
std::string permission_words(std::uint8_t bits);
std::string access_rule_text(const proto::RuleSpec& rule, std::span<const mesh::rules::Entry> people = {});
std::string port_rule_text(const proto::PortRuleSpec& rule, std::span<const mesh::rules::Entry> people = {});
std::string machine_rule_text(const mesh::rules::MachineRuleSpec& rule,
                              std::span<const mesh::rules::Entry> people = {});
Result<mesh::rules::MachineRule> remove_machine_rule(mesh::rules::Draft& draft, std::uint64_t id);
std::string dns_change_text(const mesh::names::DnsChange& change);

// "without end", "for 1 day", "for 2 hours", "for 90 seconds".
std::string duration_text(std::uint64_t secs);

}  // namespace quorvel::web
