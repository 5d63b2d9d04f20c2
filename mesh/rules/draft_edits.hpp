#pragma once
// Draft edits of people, rules, invitations and settings. Each checks its
// input in a fixed order and fails with the first failing check; after a
// failure the draft may be half changed and the caller drops it.

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "mesh/rules/draft.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::uint64_t admin_invite_secs = 604'800;

Result<proto::User> add_person_draft(Draft& draft, std::string_view email, std::string_view name, Role role);
Result<proto::User> set_role_draft(Draft& draft, std::string_view email, Role role);

struct InvitationRequest {
  std::optional<std::string> person;
  // 0: no end.
  std::uint64_t valid_secs = 0;
  KeyKind kind = KeyKind::Agent;
  Role role = Role::Member;
  bool reusable = false;
};
Result<std::optional<std::uint64_t>> add_invitation_draft(Draft& draft, const InvitationRequest& request,
                                                          const Bytes32& ticket_secret);

Result<proto::Rule> add_rule_draft(Draft& draft, const Selector& from, const Selector& to, proto::Permissions allow);
Result<proto::PortRule> add_port_rule_draft(Draft& draft, const proto::Ports& ports, const Selector& from,
                                            const Selector& to);
Result<void> check_devices_named(std::span<const Member> members, const Selector& from, const Selector& to);

struct SettingsChange {
  std::optional<std::uint64_t> max_device_age_secs;
  std::optional<bool> approve_devices;
  std::optional<bool> reports_on;
  std::optional<bool> reports_log;
};
Result<proto::NetworkSettings> apply_settings_change(Draft& draft, const SettingsChange& change);

}  // namespace quorvel::mesh::rules
